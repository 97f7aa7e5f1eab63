/*
 * Text is decoded one code point at a time and each is replaced, escaped or copied, so the output
 * holds no markup from the input. The times are worked out in UTC by integer arithmetic, with the
 * rounding chosen for each wording.
 */
#include "page/page_text.h"

#include <cstdio>

#include "base/hidden_code_points.h"
#include "base/utf8.h"

namespace varnel {

namespace {

std::string escaped(std::string_view text, bool keepLayout) {
  std::string out;
  out.reserve(text.size() + 16);
  while (!text.empty()) {
    const utf8::Decoded d = utf8::decodeFront(text);
    const std::string_view bytes = text.substr(0, d.width);
    text.remove_prefix(d.width);
    if (d.rune == utf8::kInvalid) {
      out += "\xEF\xBF\xBD";
      continue;
    }
    const bool layout = d.rune == '\n' || d.rune == '\r' || d.rune == '\t';
    // Tested before the escapes; only htmlMessage lets the three layout characters past it.
    if (isHiddenCodePoint(d.rune) && !(keepLayout && layout)) {
      char code[16];
      // The longest result, "U+10FFFF", fits the buffer with room to spare.
      std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(d.rune));
      out += code;
      continue;
    }
    switch (d.rune) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += bytes;
    }
  }
  return out;
}

}  // namespace

std::string htmlText(std::string_view text) { return escaped(text, false); }

std::string htmlMessage(std::string_view text) { return escaped(text, true); }

std::string writtenOut(UtcTime time) {
  static const char* const kDays[] = {"Thursday", "Friday", "Saturday", "Sunday", "Monday", "Tuesday", "Wednesday"};
  static const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                        "July",    "August",   "September", "October", "November", "December"};
  const CivilTime c = toCivil(time);
  const auto days = std::chrono::floor<std::chrono::days>(time.time_since_epoch()).count();
  // The remainder of a negative number is negative in C++, so days before 1970 need the shift: day
  // -1 gives -1, then 6, a Wednesday.
  const long long weekday = ((days % 7) + 7) % 7;  // 1970-01-01 was a Thursday
  char out[96];
  std::snprintf(out, sizeof out, "%s %u %s %d, %02u:%02u UTC", kDays[weekday], c.day, kMonths[c.month - 1], c.year,
                c.hour, c.minute);
  return out;
}

std::string inAbout(UtcTime until, UtcTime now) {
  // Cut toward zero: 119 seconds count as 1 minute, and a time already past falls under "less than
  // a minute".
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(until - now).count();
  if (minutes < 1) return "in less than a minute";
  const auto plural = [](long long n, const char* unit) {
    return "in about " + std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
  };
  if (minutes < 90) return plural(minutes, "minute");
  // To the nearest hour: 90 minutes give 120 / 60 = 2, so "1 hour" is never said.
  const long long hours = (minutes + 30) / 60;
  if (hours < 48) return plural(hours, "hour");
  // To the nearest day: 59 hours give 71 / 24 = 2, and 60 give 3.
  return plural((hours + 12) / 24, "day");
}

long long secondsUntil(UtcTime until, UtcTime now) {
  const auto left = std::chrono::ceil<std::chrono::seconds>(until - now).count();
  return left < 1 ? 1 : left;
}

}  // namespace varnel
