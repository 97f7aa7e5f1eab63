// The domain list: the ordered records the proxy document is made from.
//
// Thread-safety: every member may be called from any thread. One
// readers-writer lock guards the list and its records. Records are never
// changed where they stand: a change puts a new record in the changed
// record's place and a new list in the old list's place, so a snapshot taken
// under the shared lock stays valid, and consistent, after the lock is let go.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "domains/domain.h"

namespace varnel {

using Records = std::vector<std::shared_ptr<const Domain>>;
using Snapshot = std::shared_ptr<const Records>;

class DomainList {
 public:
  DomainList();

  // A fresh list holding the fixed entry alone, private to its builder.
  static Records startNew();

  // Puts the given list in place of the current one, as a whole. A list
  // whose records equal the current ones keeps the current version (the
  // same snapshot, and so the same document), and false is returned.
  bool replace(Records records);

  // The current list, for reading without the lock. Readers skip the
  // records whose enable is false.
  Snapshot snapshot() const;

  // How many versions the list has had since it was made: 1 after the
  // first load, one more for each load or change that changed it.
  std::uint64_t version() const { return versions_.load(std::memory_order_relaxed); }

  // Finds the first record named `name` and lets `change` edit a copy of it,
  // which then takes its place. `change` runs under the exclusive lock: it
  // must be quick and must not block (no file, no database). Returns false
  // when no record has the name.
  bool findAndChange(std::string_view name, const std::function<void(Domain&)>& change);

  // Changes the first record named like `incoming` with `change`, or, when
  // there is none, appends `incoming` and passes it to `appended`. Both run
  // under one hold of the exclusive lock.
  void changeOrAppend(Domain incoming, const std::function<void(Domain&)>& change,
                      const std::function<void(const Domain&)>& appended);

 private:
  // Puts `next` in place and hands back the old list; lock_ held exclusively.
  Snapshot swapIn(Records next);

  mutable std::shared_mutex lock_;
  Snapshot current_;  // guarded by lock_
  std::atomic<std::uint64_t> versions_{0};
};

}  // namespace varnel
