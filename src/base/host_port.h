// "host:port" text, as in the listen setting and connection-string URLs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace varnel {

struct HostPort {
  std::string host;                 // without the brackets of an IPv6 literal
  std::optional<std::string> port;  // the text after the colon, when there is one
};

// Splits "host", "host:port", "[v6]" or "[v6]:port". The error names the
// problem ("missing ']' in address", "too many colons in address",
// "unexpected text after ']' in address").
Result<HostPort> splitHostPort(std::string_view text);

}  // namespace varnel
