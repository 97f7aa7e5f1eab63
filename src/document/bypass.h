// The client addresses that get through to a site in maintenance: the team
// doing the work reaches the real site, whose own router takes them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace varnel {

// Reads a comma-separated list of IPv4 or IPv6 addresses and CIDR ranges
// ("203.0.113.7, 10.0.0.0/8, 2001:db8::/32"), spaces around the commas
// allowed, into their canonical forms, in the given order. The error names
// the first entry that is not an address or a range, a range with host
// bits set included: "10.0.0.1/8" is not an IP address or CIDR range.
Result<std::vector<std::string>> parseBypass(std::string_view text);

// What follows a router's host rule, in parentheses, to let the entries
// through: one ` && !ClientIP(`entry`)` each, which both of the proxy's
// rule syntaxes read. Empty for no entries: the rule stays as it is.
std::string bypassRuleSuffix(const std::vector<std::string>& entries);

}  // namespace varnel
