// Any duration text: parsing never crashes, and a parsed value prints as
// text that parses back to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/duration.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = varnel::parseDuration(text);
  if (!parsed) {
    if (parsed.error().message().find("time: ") != 0) std::abort();
    return 0;
  }
  const auto again = varnel::parseDuration(varnel::formatDuration(*parsed));
  if (!again || *again != *parsed) std::abort();
  return 0;
}
