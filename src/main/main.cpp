#include <string>
#include <vector>

#include "main/run_service.h"

#ifdef _WIN32
#include "base/platform.h"

// The wide entry point: Windows hands over the arguments in UTF-16, which the
// narrow one would give in the ANSI code page; the service reads them as
// UTF-8, as it reads the environment.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) arguments.push_back(varnel::platform::fromWide(argv[i]));
  return varnel::runService(arguments);
}
#else
int main(int argc, char** argv) { return varnel::runService(std::vector<std::string>(argv, argv + argc)); }
#endif
