// Rebuilds the domain list from the database view.
#pragma once

#include <string>

#include "base/status.h"
#include "database/database.h"
#include "domains/domain_list.h"

namespace varnel {

inline constexpr const char* kDomainQuery = "SELECT d_name, d_tls from vqcluster.vw_maintenance_domains";

class DomainLoader {
 public:
  // `open` makes each load's handle.
  DomainLoader(DomainList& list, std::string connectionString, DatabaseFactory open);

  // Reads every row of the view into a new list that starts with the fixed
  // entry, and puts that list in place only when every row was read; any
  // failure leaves the list as it was. Ends the process when no handle can
  // be made at all. Safe to call from several threads at once:
  // each call has its own handle and connection.
  Status load() const;

 private:
  DomainList& list_;
  std::string connectionString_;
  DatabaseFactory open_;
};

}  // namespace varnel
