// The keyed management API: reload on demand, and add, enable or disable a
// site in the list. Every change is written to the site's file in the
// config folder.
//
// Thread-safety: every handler may run on any thread, at the same time as
// the others. A change holds the list's exclusive lock only to make the
// change, and is seen by polls at once; its file is written afterwards, off
// the caller's thread, and the change's answer waits for it (see SiteFiles).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "api/site_files.h"
#include "base/file_writer.h"
#include "base/status.h"
#include "domains/domain_list.h"
#include "http/bearer_token.h"
#include "http/route_table.h"
#include "reload/reloader.h"

namespace varnel {

class ManagementApi {
 public:
  struct Options {
    std::string key;  // empty refuses every request
    // Where the per-site files go; never created.
    std::string configDir = "./config/";
    // Gets one line for every keyed request: the endpoint, the name, the
    // client and the outcome (never the key), as in:
    //   api: disable "shop.example.com" from 10.0.0.5: ok
    std::function<void(std::string_view)> log = {};
    // Refreshes that may wait for a load at once; past it, 503.
    std::size_t maxWaitingRefreshes = 64;
    // Runs the file writes; unset, they run on the thread of the change.
    SiteFiles::Background fileWriter = {};
    // Names whose file may be owed to the disk at once; past it, a
    // change is made but its file is not written.
    std::size_t maxOwedFiles = 1024;
  };

  // The changes, for the metrics.
  enum class Change { kAppend, kEnable, kDisable };

  // The list, the reloader and the disk must outlive the API.
  ManagementApi(DomainList& list, Reloader& reloader, FileWriter& disk, Options options);

  // The key check, made before the body is read: the refusal, or nullopt.
  // The key may come as "Authorization: Bearer <key>" or as the query
  // parameter `key`; either one holding it is enough.
  std::optional<Response> checkKey(const Request& request) const;

  // Answers through `respond` once the load that serves it has run: no
  // thread waits for the database meanwhile. Returns what takes the
  // request back from the reloader's waiting list.
  Abandon refresh(const Request& request, Respond respond) const;
  // Makes the change at once and answers through `respond` once its file
  // is written (or has failed to be). Never blocks: the write runs off the
  // calling thread. Returns what withdraws the answer.
  Abandon change(Change change, const Request& request, Respond respond) const;

  // Changes made so far, of each kind. Thread-safe.
  std::uint64_t changes(Change change) const {
    return changes_[static_cast<std::size_t>(change)].load(std::memory_order_relaxed);
  }

  // The four routes, keyed.
  void addRoutes(RouteTable& routes) const;

  // Names whose file is owed to the disk, for the metrics.
  std::size_t filesOwed() const { return files_.owed(); }

 private:
  // Makes a decoded change under the list's lock: the record as changed,
  // and its ticket, or nullopt when no record has the name.
  struct Made {
    Domain record;
    SiteFiles::Ticket ticket;
  };
  std::optional<Made> make(Change change, Domain incoming) const;
  void logOutcome(std::string_view endpoint, const std::string* name, std::string_view peer,
                  std::string_view outcome) const;
  void counted(Change change) const { changes_[static_cast<std::size_t>(change)].fetch_add(1, std::memory_order_relaxed); }

  DomainList& list_;
  Reloader& reloader_;
  Options options_;
  mutable SiteFiles files_;
  mutable std::array<std::atomic<std::uint64_t>, 3> changes_{};
};

}  // namespace varnel
