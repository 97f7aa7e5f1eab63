// Text as the maintenance page writes it: every value from outside (a
// site's name, its message, a host) HTML-escaped, with the characters that
// would hide or reorder what it says written as their code point
// ("U+202E"), as the status page shows them; and the times it tells.
#pragma once

#include <string>
#include <string_view>

#include "base/utc_time.h"

namespace varnel {

// Escaped for HTML text and attribute values alike; bytes that are not
// UTF-8 become U+FFFD.
std::string htmlText(std::string_view text);
// The same, for a change's message, whose writer may break it into lines:
// line feeds, carriage returns and tabs stay as they are, to be laid out by
// the page, where htmlText would show them as code points.
std::string htmlMessage(std::string_view text);

// "Friday 18 December 2026, 04:00 UTC".
std::string writtenOut(UtcTime time);

// How long until `until` from `now`, as a person says it: "in less than a
// minute", "in about 5 minutes", "in about 2 hours", "in about 3 days".
std::string inAbout(UtcTime until, UtcTime now);

// Whole seconds until `until`, rounded up, at least 1: for Retry-After.
long long secondsUntil(UtcTime until, UtcTime now);

}  // namespace varnel
