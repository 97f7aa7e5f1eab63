/*
 * Checks two header decisions against tables of header text and expected verdict: whether a list
 * of codings lets gzip be sent, and whether a list of entity tags names the current one. A failing
 * row prints its header.
 */
#include "http/content_negotiation.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace varnel
