// Asks a reloader for loads on behalf of a source that may ask any number
// of times in a row (SIGHUP, sent by a script in a loop): at most one such
// request waits for its load at a time, and every ask made while it waits
// is served by that same load. An ask made once that load has started
// waits for the next one, so that nothing asked after a change of the
// view is served by a load that began before it.
//
// Thread-safety: `ask` may be called from any thread.
#pragma once

#include <mutex>
#include <optional>

#include "reload/reloader.h"

namespace varnel {

class CoalescedReload {
 public:
  // The reloader must outlive this.
  explicit CoalescedReload(Reloader& reloader) : reloader_(reloader) {}

  // Whether a load was asked for now; false when one asked before still
  // waits (it serves this ask too) or the reloader has stopped.
  bool ask();

 private:
  Reloader& reloader_;
  std::mutex mutex_;
  std::optional<Reloader::Ticket> owed_;  // guarded by mutex_
};

}  // namespace varnel
