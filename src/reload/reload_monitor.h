// Watches the loads the reloader runs: counts them for the metrics, and
// logs changes of state only, so that an outage of a day gives two lines:
//   reload failed: <error>                      the first failure after a success
//   reload ok: <N> sites, after <K> failed reloads in <duration>
//                                               the first success after failures
//   reload still running after 1m0s             once for a load that long
// A success after a success logs nothing.
//
// The "still running" line comes from a timer on `timers`, an executor that
// runs while loads may: no thread of its own waits for it. Its waits refer
// to the monitor, so the monitor must outlive the executor's context (or
// the context must be stopped and no longer run before the monitor goes).
//
// Thread-safety: every member may be called from any thread; the reloader
// calls loadStarted and loadFinished from one thread, one load at a time.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/bounds.h"
#include "base/log.h"
#include "base/status.h"
#include "net/io_clock.h"

namespace varnel {

class ReloadMonitor {
 public:
  struct Stats {
    std::uint64_t succeeded = 0;
    std::uint64_t failed = 0;
    std::optional<std::chrono::system_clock::time_point> lastSuccess;
    std::chrono::nanoseconds lastDuration{0};  // of the last load that ended
    std::optional<std::chrono::system_clock::time_point> lastEnd;  // of the last load that ended
    bool lastOk = false;     // whether that load succeeded
    std::string lastError;   // why it failed; may name servers, so shown only to those with the key
    bool inProgress = false;
  };

  // `sites` tells how many sites the list holds after a successful load.
  ReloadMonitor(LogSink log, std::function<std::size_t()> sites,
                boost::asio::any_io_executor timers,
                IoClock::duration stillRunningAfter = bounds::kLoadStillRunningAfter);

  // The load at start, which ran before the monitor: the last success so far.
  void recordStartupLoad(std::chrono::nanoseconds took);

  void loadStarted();
  void loadFinished(const Status& status);

  Stats stats() const;

 private:
  LogSink log_;
  std::function<std::size_t()> sites_;
  boost::asio::any_io_executor timers_;
  IoClock::duration stillRunningAfter_;

  mutable std::mutex mutex_;
  Stats stats_;                                            // guarded by mutex_
  std::uint64_t loadNumber_ = 0;                           // guarded by mutex_
  IoClock::time_point loadStart_;        // guarded by mutex_
  std::uint64_t failuresInARow_ = 0;                       // guarded by mutex_
  IoClock::time_point firstFailureStart_;  // guarded by mutex_
};

}  // namespace varnel
