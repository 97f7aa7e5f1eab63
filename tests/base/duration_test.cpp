/*
 * Checks durations in both directions, text to nanoseconds and back, with one table of cases per
 * test. Parsing yields either a count or an error whose message is compared whole, so wording and
 * quoting are part of the contract. The directions are not mirror images: the parser takes many
 * spellings of one value, the formatter writes just one.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

namespace varnel {
namespace {

using std::chrono::nanoseconds;

struct Good {
  const char* text;
  long long nanos;
};

// The units add up: "1h1m1s1ms1us1ns" is 3661 s followed by 001 001 001 ns. Both ends of the
// signed 64-bit range must parse, and the negative end reaches one further, so its magnitude does
// not fit a positive count.
TEST(ParseDuration, AcceptsEveryUnitSignAndFraction) {
  const Good cases[] = {
      {"1m", 60'000'000'000},
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"1h", 3'600'000'000'000},
      {"1.5h", 5'400'000'000'000},
      {"1m30s", 90'000'000'000},
      {"-1.5s", -1'500'000'000},
      {"+2ms", 2'000'000},
      {".5s", 500'000'000},
      {"5.s", 5'000'000'000},
      {"1ns", 1},
      {"3us", 3'000},
      {"3\xC2\xB5s", 3'000},  // micro sign
      {"3\xCE\xBCs", 3'000},  // Greek mu
      {"1h1m1s1ms1us1ns", 3'661'001'001'001},
      {"9223372036854775807ns", 9'223'372'036'854'775'807},
      {"-9223372036854775808ns", (-9'223'372'036'854'775'807LL - 1)},
      {"1.00000000000000000001s", 1'000'000'000},  // fraction digits past what fits are dropped
  };
  for (const auto& c : cases) {
    const auto parsed = parseDuration(c.text);
    // Must be an ASSERT, as the next line dereferences the result.
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().message();
    EXPECT_EQ(parsed->count(), c.nanos) << c.text;
  }
}

// A missing number makes the duration invalid, a number with nothing usable after it lacks its
// unit: "1.2.3s" reads 1.2 and then meets a point. 2562048h is 9,223,372,800 s, just past the
// 9,223,372,036 s that 64 bits of nanoseconds hold. Quoted input has its quotes, backslashes,
// control and non-ASCII bytes escaped.
TEST(ParseDuration, RefusesWithTheExactErrorText) {
  const std::pair<const char*, const char*> cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"90", R"(time: missing unit in duration "90")"},
      {"1m30", R"(time: missing unit in duration "1m30")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"s", R"(time: invalid duration "s")"},
      {"1.2.3s", R"(time: missing unit in duration "1.2.3s")"},
      {"--1s", R"(time: invalid duration "--1s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"1\"x", R"(time: unknown unit "\"x" in duration "1\"x")"},
      {"1\\", R"(time: unknown unit "\\" in duration "1\\")"},
      {"1\xC3\xA9", R"(time: unknown unit "\xc3\xa9" in duration "1\xc3\xa9")"},
      {"1\ts", R"(time: unknown unit "\x09s" in duration "1\x09s")"},
  };
  for (const auto& [text, message] : cases) {
    const auto parsed = parseDuration(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().message(), message);
  }
}

// From a second up, the smaller units are kept even when zero (1h0m0s); below it, one unit with a
// fraction serves, so 1500 ns is 1.5 of the micro sign's unit.
TEST(FormatDuration, WritesTheShortestText) {
  const std::pair<long long, const char*> cases[] = {
      {0, "0s"},
      {5'000'000, "5ms"},
      {640'000'000, "640ms"},
      {1'000'000'000, "1s"},
      {90'000'000'000, "1m30s"},
      {3'600'000'000'000, "1h0m0s"},
      {1'500, "1.5\xC2\xB5s"},
      {-1'500'000'000, "-1.5s"},
      {7, "7ns"},
  };
  for (const auto& [nanos, text] : cases) EXPECT_EQ(formatDuration(nanoseconds(nanos)), text);
}

}  // namespace
}  // namespace varnel
