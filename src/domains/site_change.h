// A change of one site, made through the API or the status page: the site
// as the change left it, when it ends, and who made it. With a changes
// table, one row of it; without, kept in memory until the next load.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/bounds.h"
#include "base/utc_time.h"

namespace varnel {

// What a site whose state comes from a change carries for the people who
// look at it (the status page). Compared by value, so that a load that
// reads the same rows keeps the list's version.
struct ChangeNote {
  std::string by;                     // the replica that made it
  UtcTime at;                         // when, by the database's clock (or the replica's, without a table)
  std::optional<UtcTime> until;       // when it ends; none: until it is reverted
  std::optional<std::string> message; // for the people who meet the maintenance page

  bool operator==(const ChangeNote&) const = default;
};

struct SiteChange {
  std::string name;
  std::vector<std::string> hosts;
  bool enable = false;
  bool tls = false;  // applied only to a site that the view does not have
  ChangeNote note;

  bool operator==(const SiteChange&) const = default;
};

// The longest message a change may carry, in UTF-16 units (see bounds.h).
inline constexpr std::size_t kMaxChangeMessageCharacters = bounds::kChangeMessageCharacters;

}  // namespace varnel
