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
  // failure leaves the list as it was, and is returned. Never ends the
  // process: a handle that cannot be made at all is a failure that the
  // caller must treat as fatal (see cannotOpen). Safe to call from several
  // threads at once: each call has its own handle and connection.
  Status load() const;

  // Whether a load failed because no handle could be made at all (no SQL
  // Server client in the build). The service cannot work then, whoever
  // asked for the load: its caller ends the process with the status's
  // text as the fatal line.
  static bool cannotOpen(const Status& status);

 private:
  DomainList& list_;
  std::string connectionString_;
  DatabaseFactory open_;
};

}  // namespace varnel
