#include <gtest/gtest.h>

#include "base/host_port.h"
#include "base/percent.h"

namespace varnel {
namespace {

TEST(PercentDecode, HandlesPlusAndBadEscapes) {
  EXPECT_EQ(percentDecode("a+b%2B%41", true), "a b+A");
  EXPECT_EQ(percentDecode("a+b", false), "a+b");
  EXPECT_FALSE(percentDecode("%", true));
  EXPECT_FALSE(percentDecode("%g1", true));
}

TEST(SplitHostPort, SplitsEveryFormAndNamesTheProblem) {
  struct Case {
    const char* text;
    const char* host;
    const char* port;  // nullptr: no port
  };
  const Case cases[] = {
      {"db", "db", nullptr},      {"db:1433", "db", "1433"}, {":9001", "", "9001"},
      {"[::1]", "::1", nullptr},  {"[::1]:80", "::1", "80"}, {"db:", "db", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto split = splitHostPort(c.text);
    ASSERT_TRUE(split.has_value()) << split.error().message();
    EXPECT_EQ(split->host, c.host);
    EXPECT_EQ(split->port.has_value(), c.port != nullptr);
    if (c.port) {
      EXPECT_EQ(*split->port, c.port);
    }
  }
  EXPECT_EQ(splitHostPort("[::1").error().message(), "missing ']' in address");
  EXPECT_EQ(splitHostPort("::1:80").error().message(), "too many colons in address");
  EXPECT_EQ(splitHostPort("[::1]x").error().message(), "unexpected text after ']' in address");
}

TEST(QueryPieces, AreCutAtAmpersandsAndDecodedAsForms) {
  std::vector<std::string> pieces;
  forEachQueryPiece("a=1&&b+c=%41+B&d", [&](std::string_view piece) { pieces.emplace_back(piece); });
  EXPECT_EQ(pieces, (std::vector<std::string>{"a=1", "b+c=%41+B", "d"}));
  EXPECT_EQ(decodeQueryPiece("b+c=%41+B"), (std::pair<std::string, std::string>{"b c", "A B"}));
  EXPECT_EQ(decodeQueryPiece("d"), (std::pair<std::string, std::string>{"d", ""}));
  EXPECT_FALSE(decodeQueryPiece("k=%zz"));
}

}  // namespace
}  // namespace varnel
