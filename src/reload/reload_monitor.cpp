/*
 * Keeps the figures of the reloads, with the outcome of the latest, and picks what is logged: the
 * first failure of a run, the success that ends it, and a load that runs long. For the last, each
 * load starts a timer on the given executor instead of a thread being kept for it. Loads must not
 * overlap, as there is one start time and one number for the current load.
 */
#include "reload/reload_monitor.h"

#include "base/contract_texts.h"
#include "base/duration.h"

namespace varnel {
namespace {

// Durations in log lines: to the millisecond, which is all a reader needs.
std::string shortDuration(IoClock::duration d) {
  return formatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(d));
}

}  // namespace

ReloadMonitor::ReloadMonitor(LogSink log, std::function<std::size_t()> sites,
                             boost::asio::any_io_executor timers, IoClock::duration stillRunningAfter)
    : log_(std::move(log)), sites_(std::move(sites)), timers_(std::move(timers)), stillRunningAfter_(stillRunningAfter) {}

// Counts as the latest good end, so stats() has an outcome before the first reload, but does not
// raise `succeeded`.
void ReloadMonitor::recordStartupLoad(std::chrono::nanoseconds took) {
  std::lock_guard lock(mutex_);
  stats_.lastSuccess = std::chrono::system_clock::now();
  stats_.lastEnd = stats_.lastSuccess;
  stats_.lastOk = true;
  stats_.lastDuration = took;
}

void ReloadMonitor::loadStarted() {
  std::uint64_t load;
  {
    std::lock_guard lock(mutex_);
    load = ++loadNumber_;
    loadStart_ = IoClock::now();
    stats_.inProgress = true;
  }
  // The timer is the wait's own, so that a load that ends does not have to
  // cancel it; the wait refers to the monitor, which outlives the context's
  // running (see the header).
  auto timer = std::make_shared<IoTimer>(timers_, stillRunningAfter_);
  // The handler holds the timer too, which keeps it alive after this method returns.
  timer->async_wait([this, timer, load](const boost::system::error_code& ec) {
    if (ec) return;
    {
      std::lock_guard lock(mutex_);
      // The timer of a load that ended still fires. If load 4 is over and load 5 runs by then, the
      // number differs and nothing is logged for 4.
      if (!stats_.inProgress || loadNumber_ != load) return;
    }
    if (log_) log_(Priority::kInfo, std::string(texts::kReloadStillRunning) + shortDuration(stillRunningAfter_));
  });
}

void ReloadMonitor::loadFinished(const Status& status) {
  const auto now = IoClock::now();
  std::string line;
  {
    std::lock_guard lock(mutex_);
    stats_.inProgress = false;
    stats_.lastDuration = now - loadStart_;
    stats_.lastEnd = std::chrono::system_clock::now();
    stats_.lastOk = status.ok();
    stats_.lastError = status.ok() ? std::string() : status.message();
    if (status.ok()) {
      ++stats_.succeeded;
      // The same reading of the clock as lastEnd, so the two are equal after a success.
      stats_.lastSuccess = stats_.lastEnd;
      if (failuresInARow_ > 0) {
        line = std::string(texts::kReloadOk) + std::to_string(sites_()) + " sites, after " + std::to_string(failuresInARow_) +
               " failed reloads in " + shortDuration(now - firstFailureStart_);
      }
      failuresInARow_ = 0;
    } else {
      ++stats_.failed;
      // Later failures of the run are not logged, but lastError still takes each one's message.
      if (failuresInARow_++ == 0) {
        firstFailureStart_ = loadStart_;
        line = std::string(texts::kReloadFailed) + status.message();
      }
    }
  }
  // Logged after the lock is released, so a log sink may call stats().
  if (!line.empty() && log_) log_(status.ok() ? Priority::kInfo : Priority::kError, line);
}

ReloadMonitor::Stats ReloadMonitor::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

}  // namespace varnel
