// One site that may be in maintenance.
#pragma once

#include <string>
#include <vector>

namespace varnel {

// Host name of the maintenance site itself, fixed when the program is built.
extern const char* const maintenanceHost;

struct Domain {
  std::string name;                // router name, look-up key, file name
  std::vector<std::string> hosts;  // host names the router matches, in order
  bool enable = false;             // routed to maintenance only when true
  bool tls = false;                // the router asks for a certificate

  bool operator==(const Domain&) const = default;
};

// The record every load puts first: the maintenance site, enabled, no TLS.
Domain fixedEntry();

}  // namespace varnel
