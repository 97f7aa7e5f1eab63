// Any body: decoding never crashes, and what decodes survives a round trip
// through the file form. Replacing lone surrogate escapes keeps every byte's
// offset and leaves none behind.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json_escapes.h"
#include "domains/domain_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (const auto mended = varnel::replaceLoneSurrogateEscapes(body)) {
    if (mended->size() != body.size() || varnel::replaceLoneSurrogateEscapes(*mended)) std::abort();
  }
  const auto decoded = varnel::decodeDomain(body);
  if (!decoded) return 0;
  const auto again = varnel::decodeDomain(varnel::encodeDomain(*decoded));
  if (!again || !(*again == *decoded)) std::abort();
  return 0;
}
