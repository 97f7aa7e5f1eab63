// One site that may be in maintenance.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace varnel {

// Host name of the maintenance site itself: the one fixed when the program
// is built, unless the start sequence set another. Set before any other
// task exists, and read-only after.
extern const std::string& maintenanceHost;
void setMaintenanceHost(std::string host);

struct ChangeNote;

struct Domain {
  std::string name;                // router name, look-up key, file name
  std::vector<std::string> hosts;  // host names the router matches, in order
  bool enable = false;             // routed to maintenance only when true
  bool tls = false;                // the router asks for a certificate
  // Set when the site's state comes from a change (see site_change.h);
  // the document never reads it.
  std::shared_ptr<const ChangeNote> change = nullptr;
  // Set when the change keeps in maintenance a site that the view puts
  // there too: the site stays in maintenance when the change ends, so its
  // end is not when the site is back.
  bool outlastsChange = false;

  bool operator==(const Domain& other) const;
};

// The record every load puts first: the maintenance site, enabled, no TLS.
Domain fixedEntry();

}  // namespace varnel
