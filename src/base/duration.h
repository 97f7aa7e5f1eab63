// Duration text: an optional sign and one or more decimal numbers, each with
// a unit ("ns", "us", "µs", "μs", "ms", "s", "m", "h"), such as "1m30s".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/status.h"

namespace varnel {

// Parses duration text. The error text names the problem and quotes the
// whole input, escaping quotes, backslashes and bytes outside printable ASCII.
Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

// The shortest duration text for d, the form parseDuration reads back:
// "5ms", "1s", "1m30s", "0s".
std::string formatDuration(std::chrono::nanoseconds d);

// The text in double quotes, with the escapes used in duration errors.
std::string quoteDurationText(std::string_view text);

}  // namespace varnel
