#include <gtest/gtest.h>

#include "base/host_port.h"
#include "base/utc_time.h"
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

namespace varnel {
namespace {

TEST(Rfc3339, ReadsZonesAndFractionsAndRefusesTheRest) {
  const UtcTime four = fromCivil({2026, 12, 18, 4, 0, 0, 0});
  const struct {
    const char* text;
    std::optional<UtcTime> want;
  } cases[] = {
      {"2026-12-18T04:00:00Z", four},
      {"2026-12-18t04:00:00z", four},
      {"2026-12-18T05:30:00+01:30", four},
      {"2026-12-17T23:00:00-05:00", four},
      {"2026-12-18T04:00:00.250Z", four + std::chrono::milliseconds(250)},
      {"2028-02-29T00:00:00Z", fromCivil({2028, 2, 29, 0, 0, 0, 0})},
      {"2026-12-18T04:00:00", std::nullopt},    // no zone
      {"2026-12-18", std::nullopt},
      {"2026-02-29T00:00:00Z", std::nullopt},   // not a leap year
      {"2026-12-18T24:00:00Z", std::nullopt},
      {"2026-12-18T04:00:00.Z", std::nullopt},
      {"2026-12-18T04:00:00Z ", std::nullopt},
      {"2026-12-18T04:00:00+1:00", std::nullopt},
      {"tomorrow", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parseRfc3339(c.text);
    if (c.want) {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
      EXPECT_EQ(*parsed, *c.want) << c.text;
    } else {
      EXPECT_FALSE(parsed) << c.text;
    }
  }
  EXPECT_EQ(formatRfc3339(four), "2026-12-18T04:00:00Z");
  EXPECT_EQ(formatRfc3339(four + std::chrono::milliseconds(5)), "2026-12-18T04:00:00.005Z");
  EXPECT_EQ(formatSqlDateTime(four), "2026-12-18T04:00:00.000");
  EXPECT_EQ(toCivil(fromCivil({1999, 12, 31, 23, 59, 59, 7})).nanoseconds, 7u);
}

}  // namespace
}  // namespace varnel
