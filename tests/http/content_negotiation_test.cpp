#include "http/content_negotiation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace varnel {
namespace {

TEST(AcceptsGzip, ReadsCodingsAndWeights) {
  // A weight of 0.001 still accepts while 0.000 refuses, so the third decimal counts.
  const std::pair<const char*, bool> cases[] = {
      {"", false},
      {"gzip", true},
      {"GZIP", true},
      {"x-gzip", true},
      {"deflate, gzip;q=0.5", true},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"gzip;q=0.001", true},
      {"br, deflate", false},
      {"*", true},
      {"*;q=0", false},
      {"*, gzip;q=0", false},  // named with weight zero: refused, whatever "*" says
      {"identity", false},
      {"gzip, deflate, br", true},  // what the proxy's client sends
  };
  for (const auto& [header, expected] : cases) EXPECT_EQ(acceptsGzip(header), expected) << header;
}

TEST(EtagMatches, UsesTheWeakComparison) {
  // The quotes are part of the tag: the bare hex text must not match.
  const std::string tag = "\"0123456789abcdef\"";
  const std::pair<const char*, bool> cases[] = {
      {"", false},
      {"\"0123456789abcdef\"", true},
      {"W/\"0123456789abcdef\"", true},
      {"\"other\", \"0123456789abcdef\"", true},
      {"\"0123456789abcdef-gzip\"", false},
      {"0123456789abcdef", false},
      {"*", true},
  };
  for (const auto& [header, expected] : cases) EXPECT_EQ(etagMatches(header, tag), expected) << header;
}

// A header's text in a heap block of its exact size, with nothing after
// it, so that under AddressSanitizer a read past its end is caught.
class ExactCopy {
 public:
  explicit ExactCopy(std::string_view text) : size_(text.size()), bytes_(new char[text.size()]) {
    std::memcpy(bytes_.get(), text.data(), size_);
  }
  std::string_view view() const { return {bytes_.get(), size_}; }

 private:
  std::size_t size_;
  std::unique_ptr<char[]> bytes_;
};

// Names that differ from the ones looked for only in case, ending where the
// header ends, as a header may end in a buffer of the server's.
TEST(ContentNegotiation, NamesInAnyCaseAreReadWithinTheHeader) {
  const std::pair<const char*, bool> gzip[] = {{"GZIP", true}, {"X-Gzip", true}, {"deflate, GZip", true},
                                               {"GZIP;q=0", false}, {"GZIQ", false}};
  for (const auto& [header, expected] : gzip) EXPECT_EQ(acceptsGzip(ExactCopy(header).view()), expected) << header;
  const std::pair<const char*, bool> json[] = {{"Application/JSON", true}, {"TEXT/HTML, application/Json", false},
                                               {"text/html;q=0.5, APPLICATION/*", true}, {"Application/JSOM", false}};
  for (const auto& [header, expected] : json) EXPECT_EQ(prefersJson(ExactCopy(header).view()), expected) << header;
}

}  // namespace
}  // namespace varnel
