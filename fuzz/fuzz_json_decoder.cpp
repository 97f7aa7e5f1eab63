// Any body: decoding never crashes, and what decodes survives a round trip
// through the file form.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "domains/domain_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto decoded = varnel::decodeDomain(body);
  if (!decoded) return 0;
  const auto again = varnel::decodeDomain(varnel::encodeDomain(*decoded));
  if (!again || !(*again == *decoded)) std::abort();
  return 0;
}
