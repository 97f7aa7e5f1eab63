// Reads a proxy rule of the document back into its hosts, as the proxy
// would: Host(h) || Host(h) ..., each h `raw` or "quoted" with the escapes
// of a Go string, read as Go reads them (a raw string drops a carriage
// return and may not hold a NUL); and a router's middleware as the proxy
// names it. Plain C++, so that the fuzz targets can use it too.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace varnel::testing {

// The hosts, or nullopt when the rule is not in that form (a list of hosts
// in one Host() included).
std::optional<std::vector<std::string>> readRuleHosts(const std::string& rule);

// A rule that may let clients through:
//   (Host(h) || ...) && !ClientIP(`range`) && !ClientIP(`range`) ...
// or a host rule alone.
struct Rule {
  std::vector<std::string> hosts;
  std::vector<std::string> clientsLetThrough;
  bool operator==(const Rule&) const = default;
};
std::optional<Rule> readRule(const std::string& rule);

// The middleware a router names, as the proxy's HTTP provider resolves it:
// it knows the router as "<key>@http", and takes a middleware named without
// "@" from the provider named after the router's first "@".
std::string resolvedMiddleware(const std::string& routerKey, const std::string& middleware);

}  // namespace varnel::testing
