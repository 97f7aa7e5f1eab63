// One site that may be in maintenance.
#pragma once

#include <string>
#include <vector>

namespace varnel {

// Host name of the maintenance site itself, fixed when the program is built.
extern const char* const maintenanceHost;

struct domain {
  std::string Name;                // router name, look-up key, file name
  std::vector<std::string> Hosts;  // host names the router matches, in order
  bool Enable = false;             // routed to maintenance only when true
  bool Tls = false;                // the router asks for a certificate

  bool operator==(const domain&) const = default;
};

// The record every load puts first: the maintenance site, enabled, no TLS.
domain fixedEntry();

}  // namespace varnel
