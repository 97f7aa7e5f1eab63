/*
 * Formats a time as an HTTP date and keeps the current one per thread, so that no lock is needed.
 */
#include "http/http_date.h"

#include <cstdio>

#include "base/platform.h"

namespace varnel {

std::string httpDate(std::time_t when) {
  // Fixed English names, since the header's form must not follow the locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::tm tm = platform::utcTime(when);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
                tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return text;
}

// The reference is to this thread's own text, which a later call on the same thread may rewrite.
const std::string& httpDateNow() {
  thread_local std::time_t cachedAt = -1;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    cached = httpDate(now);
    cachedAt = now;
  }
  return cached;
}

}  // namespace varnel
