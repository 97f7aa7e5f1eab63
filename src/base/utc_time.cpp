/*
 * Turns calendar fields into instants and back, and reads and writes their text forms. Parsed text
 * passes through a cursor that consumes it left to right, then through field checks, then through
 * arithmetic on whole seconds in 64 bits. Seconds become a UtcTime only after the range check,
 * because its nanosecond count would overflow for far years. Both formatters go through toCivil
 * and cut the fraction to milliseconds.
 */
#include "base/utc_time.h"

#include <cstdio>

namespace varnel {
namespace {

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
constexpr std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  // Years are counted from March here, so that a leap day comes last in its year; January and
  // February belong to the year before.
  year -= month <= 2;
  // Division truncates toward zero, so a negative year is shifted first to round down: year -1
  // gives era -1 and yoe 399.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yoe = static_cast<unsigned>(year - era * 400);
  // Days since March 1, five months from March making 153 days. March 1 gives 0 and January 1
  // gives (153 * 10 + 2) / 5 = 306.
  const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 is the count from 0000-03-01 to 1970-01-01. For
  // 1970-01-01 itself: era 4, doe 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

constexpr std::int64_t kEarliestSeconds = daysFromCivil(1678, 1, 1) * 86400;
constexpr std::int64_t kLatestSeconds = daysFromCivil(2262, 1, 1) * 86400;
// The header writes both ends as plain numbers; a number that disagrees with the calendar
// arithmetic stops the build.
static_assert(std::chrono::seconds(kEarliestSeconds) == kEarliestTime.time_since_epoch());
static_assert(std::chrono::seconds(kLatestSeconds) == kLatestTime.time_since_epoch());

// Seconds since 1970-01-01T00:00:00Z, in 64 bits: no year a CivilTime can
// hold comes near their end.
std::int64_t secondsFromCivil(const CivilTime& c) {
  return daysFromCivil(c.year, c.month, c.day) * 86400 + std::int64_t{c.hour} * 3600 + std::int64_t{c.minute} * 60 +
         c.second;
}

// The upper end is a single instant: 2262-01-01T00:00:00Z is kept, one nanosecond later is not.
// The lower end needs no such test, as nanoseconds only add.
bool isKept(std::int64_t seconds, std::uint32_t nanoseconds) {
  return seconds >= kEarliestSeconds && (seconds < kLatestSeconds || (seconds == kLatestSeconds && nanoseconds == 0));
}

// Call only with values that passed isKept: the sum is counted in nanoseconds and would overflow
// outside that range.
constexpr UtcTime fromSeconds(std::int64_t seconds, std::uint32_t nanoseconds) {
  return UtcTime(std::chrono::duration_cast<UtcTime::duration>(std::chrono::seconds(seconds) +
                                                                std::chrono::nanoseconds(nanoseconds)));
}

// `month` must be 1 to 12, since it indexes the table; parseRfc3339 tests the month before its
// condition gets to this call.
unsigned daysInMonth(int year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// A cursor over the text. A literal that does not match leaves the position alone, so callers can
// try alternatives in turn; digits() that fails may have moved past some digits.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  bool digits(std::size_t count, unsigned& out) {
    out = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (at_ >= text_.size() || text_[at_] < '0' || text_[at_] > '9') return false;
      out = out * 10 + static_cast<unsigned>(text_[at_++] - '0');
    }
    return true;
  }
  bool literal(char c) { return at_ < text_.size() && text_[at_] == c ? (++at_, true) : false; }
  bool literalAnyCase(char c) {
    // Setting bit 0x20 folds the case of ASCII letters, so `c` must be a letter; other characters
    // would match unrelated ones.
    return at_ < text_.size() && (text_[at_] | 0x20) == (c | 0x20) ? (++at_, true) : false;
  }
  bool atEnd() const { return at_ == text_.size(); }
  bool peekDigit() const { return at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9'; }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

UtcTime fromCivil(const CivilTime& c) {
  const std::int64_t seconds = secondsFromCivil(c);
  // What fails the check and is not before the earliest second is past the latest time, so one
  // comparison picks the end.
  if (isKept(seconds, c.nanoseconds)) return fromSeconds(seconds, c.nanoseconds);
  return seconds < kEarliestSeconds ? kEarliestTime : kLatestTime;
}

CivilTime toCivil(UtcTime time) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
  // Rounds down rather than toward zero, so that the rest of the day is never negative: half a
  // second before 1970 becomes 1969-12-31 and 23:59:59.5.
  const auto days = std::chrono::floor<std::chrono::days>(since);
  const std::chrono::year_month_day date{std::chrono::sys_days(days)};
  const auto rest = since - days;
  CivilTime c;
  c.year = static_cast<int>(date.year());
  c.month = static_cast<unsigned>(date.month());
  c.day = static_cast<unsigned>(date.day());
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(rest).count();
  c.hour = static_cast<unsigned>(secs / 3600);
  c.minute = static_cast<unsigned>(secs / 60 % 60);
  c.second = static_cast<unsigned>(secs % 60);
  c.nanoseconds = static_cast<std::uint32_t>((rest - std::chrono::seconds(secs)).count());
  return c;
}

Result<UtcTime> parseRfc3339(std::string_view text) {
  const auto bad = [&] {
    return fail("not an RFC 3339 time (such as 2026-12-18T04:00:00Z): \"" + std::string(text.substr(0, 64)) + "\"");
  };
  Reader in(text);
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!in.digits(4, year) || !in.literal('-') || !in.digits(2, month) || !in.literal('-') || !in.digits(2, day) ||
      !(in.literalAnyCase('T') || in.literal(' ')) || !in.digits(2, hour) || !in.literal(':') ||
      !in.digits(2, minute) || !in.literal(':') || !in.digits(2, second)) {
    return bad();
  }
  std::uint32_t nanoseconds = 0;
  if (in.literal('.')) {
    if (!in.peekDigit()) return bad();
    // The first digit counts tenths of a second: ".25" adds 2 * 100000000 and 5 * 10000000. The
    // scale reaches 0 after the ninth digit.
    unsigned scale = 100000000, digit = 0;
    while (in.peekDigit()) {
      in.digits(1, digit);
      nanoseconds += digit * scale;
      scale /= 10;
      if (scale == 0 && in.peekDigit()) return bad();  // more than nine digits
    }
  }
  int offsetMinutes = 0;
  if (!in.literalAnyCase('Z')) {
    const bool plus = in.literal('+');
    if (!plus && !in.literal('-')) return bad();
    unsigned oh = 0, om = 0;
    if (!in.digits(2, oh) || !in.literal(':') || !in.digits(2, om) || oh > 23 || om > 59) return bad();
    offsetMinutes = static_cast<int>(oh * 60 + om) * (plus ? 1 : -1);
  }
  if (!in.atEnd()) return bad();
  // A leap second reads as the last second of its minute.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(static_cast<int>(year), month) || hour > 23 ||
      minute > 59 || second > 60) {
    return bad();
  }
  if (second == 60) second = 59;
  // The offset says how far local time is ahead of UTC, so it is subtracted: 05:00+01:00 becomes
  // 04:00Z. The range is checked afterwards, so 2262-01-01T00:30:00+01:00 is still accepted.
  const std::int64_t seconds =
      secondsFromCivil({static_cast<int>(year), month, day, hour, minute, second, nanoseconds}) - offsetMinutes * 60;
  if (!isKept(seconds, nanoseconds)) {
    return fail("\"" + std::string(text) + "\" is outside the times this service keeps (" + formatRfc3339(kEarliestTime) +
                " to " + formatRfc3339(kLatestTime) + ")");
  }
  return fromSeconds(seconds, nanoseconds);
}

std::string formatRfc3339(UtcTime time) {
  const CivilTime c = toCivil(time);
  char out[40];
  // Cut, not rounded: 999999 nanoseconds give 0 and print no fraction.
  const unsigned millis = c.nanoseconds / 1000000;
  if (millis != 0) {
    std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02u:%02u:%02u.%03uZ", c.year, c.month, c.day, c.hour, c.minute,
                  c.second, millis);
  } else {
    std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02u:%02u:%02uZ", c.year, c.month, c.day, c.hour, c.minute,
                  c.second);
  }
  return out;
}

std::string formatSqlDateTime(UtcTime time) {
  const CivilTime c = toCivil(time);
  char out[40];
  std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02u:%02u:%02u.%03u", c.year, c.month, c.day, c.hour, c.minute,
                c.second, c.nanoseconds / 1000000);
  return out;
}

}  // namespace varnel
