// Rebuilds the domain list from the database view, and from the changes
// table when there is one.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/bounds.h"
#include "base/log.h"
#include "base/rate_limit.h"
#include "base/status.h"
#include "database/change_table.h"
#include "database/database.h"
#include "domains/change_layer.h"

namespace varnel {

inline constexpr const char* kDomainQuery = "SELECT d_name, d_tls from vqcluster.vw_maintenance_domains";

class DomainLoader {
 public:
  // `open` makes each load's handle. With `table`, each load reads it after
  // the view. `log` gets the lines about rows of the table that are
  // skipped, at most one every 10 s.
  DomainLoader(ChangeLayer& layer, std::string connectionString, DatabaseFactory open,
               std::optional<ChangeTable> table = std::nullopt, LogSink log = {});

  // Reads every row of the view into a new list that starts with the fixed
  // entry, then every row of the changes table, and puts the list with the
  // changes on top in place only when both were read whole; any failure
  // leaves the list as it was, and is returned. Never ends the process: a
  // handle that cannot be made at all is a failure that the caller must
  // treat as fatal (see cannotOpen). Safe to call from several threads at
  // once: each call has its own handle and connection.
  Status load() const;

  // Between loads, with a table: reads the table alone and puts its rows on
  // top of the view's rows as the last load read them (see
  // ChangeLayer::changesRead), so that another replica's change is served
  // here long before the next load. Keeps its handle open from one read to
  // the next, and drops it on any failure; a login and each statement have
  // `limit`. A failure changes nothing and is returned; the loads tell of
  // an outage. Does nothing without a table. One caller at a time.
  Status readChanges(std::chrono::seconds limit);

  // Whether a load failed because no handle could be made at all (no SQL
  // Server client in the build). The service cannot work then, whoever
  // asked for the load: its caller ends the process with the status's
  // text as the fatal line.
  static bool cannotOpen(const Status& status);

  // Rows of the changes table skipped by its last read, by a whole load or
  // between loads.
  std::size_t skippedAtLastLoad() const { return skipped_.load(std::memory_order_relaxed); }

 private:
  void tellSkipped(const ChangeTable::Rows& changes) const;

  ChangeLayer& layer_;
  std::string connectionString_;
  DatabaseFactory open_;
  std::optional<ChangeTable> table_;
  LogSink log_;
  mutable RateLimit skippedLines_{bounds::kRepeatedLineEvery};
  mutable std::atomic<std::size_t> skipped_{0};
  std::unique_ptr<Database> changesHandle_;  // readChanges() alone
};

}  // namespace varnel
