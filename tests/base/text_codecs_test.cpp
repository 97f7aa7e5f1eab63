#include <gtest/gtest.h>

#include "base/host_port.h"
#include "base/utc_time.h"
#include "base/percent.h"
#include "base/utf8.h"

namespace varnel {
namespace {

// The length as NVARCHAR counts it is the length of the UTF-16 text made.
TEST(Utf16Length, CountsTheUnitsToUtf16Makes) {
  for (const std::string& text : {std::string(), std::string("ascii"), std::string("b\xC3\xBC" "cher \xE2\x80\x94"),
                                 std::string("\xF0\x9F\x9B\xA0\xF0\x9F\x9B\xA0"), std::string("a\xFF\xC3\xF0\x9F\x9B"),
                                 std::string("\xED\xA0\xBD")}) {
    EXPECT_EQ(utf8::utf16Length(text), utf8::toUtf16(text).size()) << text;
  }
  EXPECT_EQ(utf8::utf16Length("\xF0\x9F\x9B\xA0"), 2u);
}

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
      // The ends of the times kept, and past them.
      {"2262-01-01T00:00:00Z", kLatestTime},
      {"1678-01-01T00:00:00Z", kEarliestTime},
      {"2262-01-01T00:00:00.001Z", std::nullopt},
      {"2261-12-31T23:30:00-00:31", std::nullopt},
      {"1678-01-01T00:30:00+00:31", std::nullopt},
      {"2850-01-01T00:00:00Z", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},
      {"0001-01-01T00:00:00Z", std::nullopt},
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
  EXPECT_EQ(parseRfc3339("9999-12-31T23:59:59Z").error().message(),
            "\"9999-12-31T23:59:59Z\" is outside the times this service keeps (1678-01-01T00:00:00Z to "
            "2262-01-01T00:00:00Z)");
}

// A database's date past the times kept (its "9999-12-31" for a change
// with no end) reads as the last of them, still later than now; one before
// them as the first. Both can be shown.
TEST(CivilTime, PastTheTimesKeptReadsAsTheirNearerEnd) {
  EXPECT_EQ(fromCivil({9999, 12, 31, 23, 59, 59, 999999999}), kLatestTime);
  EXPECT_EQ(fromCivil({2262, 1, 1, 0, 0, 0, 1}), kLatestTime);
  EXPECT_EQ(fromCivil({2261, 12, 31, 23, 59, 59, 0}), kLatestTime - std::chrono::seconds(1));
  EXPECT_EQ(fromCivil({1, 1, 1, 0, 0, 0, 0}), kEarliestTime);
  EXPECT_EQ(fromCivil({1677, 12, 31, 23, 59, 59, 0}), kEarliestTime);
  EXPECT_GT(fromCivil({9999, 12, 31, 0, 0, 0, 0}), std::chrono::system_clock::now());
  EXPECT_EQ(formatRfc3339(fromCivil({9999, 1, 1, 0, 0, 0, 0})), "2262-01-01T00:00:00Z");
  EXPECT_EQ(formatSqlDateTime(fromCivil({1, 1, 1, 0, 0, 0, 0})), "1678-01-01T00:00:00.000");
}

}  // namespace
}  // namespace varnel
