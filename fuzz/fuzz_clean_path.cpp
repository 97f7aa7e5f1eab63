// Any path: the clean form starts with a slash, holds no "//", "." or ".."
// segment, and cleaning it again changes nothing.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/url_path.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path(reinterpret_cast<const char*>(data), size);
  const std::string clean = varnel::cleanPath(path);
  if (clean.empty() || clean[0] != '/') std::abort();
  if (clean.find("//") != std::string::npos) std::abort();
  if (clean.find("/./") != std::string::npos || clean.find("/../") != std::string::npos) std::abort();
  if (varnel::cleanPath(clean) != clean) std::abort();
  return 0;
}
