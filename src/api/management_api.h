// The keyed management API: reload on demand, and add, enable, disable or
// revert a site's change. Every change is written to the site's file in
// the config folder.
//
// Without a changes table a change is put on top of the list at once and
// lasts until the next load. With one, the change's row is written to the
// table and committed first, off the I/O threads, one change at a time
// (a bounded queue; past it, 503); only then is it put on top of the list
// and answered 200. A write that fails changes nothing and answers 503.
//
// Thread-safety: every handler may run on any thread, at the same time as
// the others. The list's lock is held only to make a change, and a change
// is seen by polls at once; its file is written afterwards, off the
// caller's thread, and the change's answer waits for it (see SiteFiles).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/site_files.h"
#include "base/bounds.h"
#include "base/file_writer.h"
#include "base/log.h"
#include "base/serial_worker.h"
#include "base/status.h"
#include "database/change_table.h"
#include "database/database.h"
#include "domains/change_layer.h"
#include "domains/domain_json.h"
#include "http/bearer_token.h"
#include "http/route_table.h"
#include "reload/reloader.h"

namespace varnel {

class ManagementApi {
 public:
  // Where changes are written before they are applied.
  struct Table {
    ChangeTable table;
    DatabaseFactory open;
    std::string connectionString;  // a login that may change the table and nothing else
    // For the login and each statement of a write (see base/bounds.h).
    std::chrono::seconds writeLimit = bounds::kChangeWriteTime;
  };

  struct Options {
    std::string key;  // empty refuses every request
    // Where the per-site files go; never created.
    std::string configDir = "./config/";
    // Gets one line for every keyed request: the endpoint, the name, the
    // client and the outcome (never the key), as in:
    //   api: disable "shop.example.com" from 10.0.0.5: ok
    LogSink log = {};
    // Refreshes that may wait for a load at once; past it, 503.
    std::size_t maxWaitingRefreshes = bounds::kWaitingRefreshes;
    // Runs the file writes; unset, they run on the thread of the change.
    SiteFiles::Background fileWriter = {};
    // Names whose file may be owed to the disk at once; past it, a
    // change is made but its file is not written.
    std::size_t maxOwedFiles = bounds::kOwedFiles;
    // How this replica names itself in a change; empty until the settings give it.
    std::string replica;
    // Unset: changes last until the next load.
    std::optional<Table> table = std::nullopt;
    // With a table: changes that may wait for the database at once; past it, 503.
    std::size_t maxWaitingWrites = bounds::kWaitingWrites;
  };

  // The changes, for the metrics.
  enum class Change { kAppend, kEnable, kDisable, kRevert };
  // What became of the writes to the changes table, for the metrics.
  enum class Written { kOk, kFailed, kQueueFull };

  // The layer, the reloader and the disk must outlive the API.
  ManagementApi(ChangeLayer& layer, Reloader& reloader, FileWriter& disk, Options options);
  // Waits for a write under way; writes still waiting are dropped unanswered.
  ~ManagementApi();
  // The same, before the destructor: no change is made after it returns.
  void stopWrites();

  // The key check, made before the body is read: the refusal, or nullopt.
  // The key may come as "Authorization: Bearer <key>" or as the query
  // parameter `key`; either one holding it is enough.
  std::optional<Response> checkKey(const Request& request) const;

  // Answers through `respond` once the load that serves it has run: no
  // thread waits for the database meanwhile. Returns what takes the
  // request back from the reloader's waiting list.
  Abandon refresh(const Request& request, Respond respond) const;
  // Makes the change (at once, or once its row is committed) and answers
  // through `respond` once its file is written (or has failed to be).
  // Never blocks: the writes run off the calling thread. Returns what
  // withdraws the answer, and a write that has not started.
  Abandon change(Change change, const Request& request, Respond respond) const;

  // Changes made so far, of each kind. Thread-safe.
  std::uint64_t changes(Change change) const {
    return changes_[static_cast<std::size_t>(change)].load(std::memory_order_relaxed);
  }
  std::uint64_t written(Written outcome) const {
    return written_[static_cast<std::size_t>(outcome)].load(std::memory_order_relaxed);
  }
  bool changesLastInTable() const { return writes_ != nullptr; }

  // The five routes, keyed.
  void addRoutes(RouteTable& routes) const;

  // Names whose file is owed to the disk, for the metrics.
  std::size_t filesOwed() const { return files_.owed(); }
  // Whether changes are written to files: the folder existed at start.
  bool writesFiles() const { return files_.writing(); }
  // Changes waiting for the database; at most maxWaitingWrites.
  std::size_t writesWaiting() const { return writes_ ? writes_->waiting() : 0; }

 private:
  struct Asked {
    Change change;
    std::string endpoint;
    std::string peer;
    ChangeRequest request;
    std::optional<UtcTime> until;
  };
  // The change a request makes of the site as it stands, or nullopt when
  // it changes nothing (enable or disable of a name not in the list).
  std::optional<SiteChange> decide(const Asked& asked, const Domain* existing) const;
  // The change's row written and committed, then applied; on the writer's thread.
  void writeThenApply(const Asked& asked, const Respond& respond) const;
  void revertThenAnswer(const Asked& asked, const Respond& respond, std::optional<UtcTime> at) const;
  void fileThenAnswer(const Asked& asked, const Respond& respond) const;
  Abandon answerWhenFiled(const Asked& asked, Respond respond, const Domain& record, SiteFiles::Ticket ticket) const;
  void logOutcome(Priority priority, std::string_view endpoint, const std::string* name, std::string_view peer,
                  std::string_view outcome) const;
  void counted(Change change) const { changes_[static_cast<std::size_t>(change)].fetch_add(1, std::memory_order_relaxed); }
  void countWrite(Written outcome) const { written_[static_cast<std::size_t>(outcome)].fetch_add(1, std::memory_order_relaxed); }

  ChangeLayer& layer_;
  Reloader& reloader_;
  Options options_;
  mutable SiteFiles files_;
  mutable std::array<std::atomic<std::uint64_t>, 4> changes_{};
  mutable std::array<std::atomic<std::uint64_t>, 3> written_{};
  // With a table: the one thread that writes it. Last, so that it stops first.
  std::unique_ptr<SerialWorker> writes_;
};

}  // namespace varnel
