// Any Accept, Accept-Encoding or If-None-Match value, as a client on any
// route (the visitors' page included) may send: reading it never crashes,
// never reads outside it, and gives the same answer whatever the case of
// its letters, since codings, media types and the q parameter are
// case-insensitive.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "http/content_negotiation.h"

namespace {

std::string upperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const std::string lower = varnel::text::lowerAscii(value);
  const std::string upper = upperAscii(value);
  const bool gzip = varnel::acceptsGzip(value);
  if (varnel::acceptsGzip(lower) != gzip || varnel::acceptsGzip(upper) != gzip) std::abort();
  const bool json = varnel::prefersJson(value);
  if (varnel::prefersJson(lower) != json || varnel::prefersJson(upper) != json) std::abort();
  // The first line as the If-None-Match value, the rest as the ETag.
  const auto cut = value.find('\n');
  const std::string_view header = value.substr(0, cut);
  const std::string_view tag = cut == std::string_view::npos ? std::string_view() : value.substr(cut + 1);
  (void)varnel::etagMatches(header, tag);
  if (!varnel::etagMatches("*", tag)) std::abort();
  return 0;
}
