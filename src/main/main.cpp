#include <string>
#include <vector>

#include "main/run_service.h"

#ifdef _WIN32
#include <string_view>

#include "base/utf8.h"

// The wide entry point: Windows hands over the arguments in UTF-16, which the
// narrow one would give in the ANSI code page; the service reads them as
// UTF-8, as it reads the environment.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) {
    const std::wstring_view wide(argv[i]);
    arguments.push_back(varnel::utf8::fromUtf16(std::u16string(wide.begin(), wide.end())));
  }
  return varnel::runService(arguments);
}
#else
int main(int argc, char** argv) { return varnel::runService(std::vector<std::string>(argv, argv + argc)); }
#endif
