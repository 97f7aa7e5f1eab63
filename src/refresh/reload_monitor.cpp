/*
 * Keeps the figures of the reloads and decides which of them deserve a log line. The reloading
 * side calls loadStarted() and loadFinished() in pairs; a watcher thread sleeps on the same state
 * and speaks up when a load outlasts its limit. Lines are logged after the lock is released, so a
 * slow log does not hold up stats().
 */
#include "refresh/reload_monitor.h"

#include "base/contract_texts.h"
#include "base/duration.h"

namespace varnel {
namespace {

// Durations in log lines: to the millisecond, which is all a reader needs.
std::string shortDuration(std::chrono::steady_clock::duration d) {
  return formatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(d));
}

}  // namespace

ReloadMonitor::ReloadMonitor(std::function<void(std::string_view)> log, std::function<std::size_t()> sites,
                             std::chrono::steady_clock::duration stillRunningAfter)
    : log_(std::move(log)),
      sites_(std::move(sites)),
      stillRunningAfter_(stillRunningAfter),
      watcher_([this](std::stop_token stop) { watch(stop); }) {}

ReloadMonitor::~ReloadMonitor() {
  watcher_.request_stop();
  if (watcher_.joinable()) watcher_.join();
}

// Sets the time and duration only; the count of successes and the run of failures stay as they
// are.
void ReloadMonitor::recordStartupLoad(std::chrono::nanoseconds took) {
  std::lock_guard lock(mutex_);
  stats_.lastSuccess = std::chrono::system_clock::now();
  stats_.lastDuration = took;
}

void ReloadMonitor::loadStarted() {
  {
    std::lock_guard lock(mutex_);
    ++loadNumber_;
    loadStart_ = std::chrono::steady_clock::now();
    stats_.inProgress = true;
  }
  changed_.notify_all();
}

void ReloadMonitor::loadFinished(const Status& status) {
  const auto now = std::chrono::steady_clock::now();
  std::string line;
  {
    std::lock_guard lock(mutex_);
    stats_.inProgress = false;
    stats_.lastDuration = now - loadStart_;
    if (status.ok()) {
      ++stats_.succeeded;
      stats_.lastSuccess = std::chrono::system_clock::now();
      if (failuresInARow_ > 0) {
        // sites_ runs with the lock held, so it must not call back into this monitor.
        line = std::string(texts::kReloadOk) + std::to_string(sites_()) + " sites, after " + std::to_string(failuresInARow_) +
               " failed reloads in " + shortDuration(now - firstFailureStart_);
      }
      failuresInARow_ = 0;
    } else {
      ++stats_.failed;
      // Only the first failure of a run is logged. After three in a row, the next success reports
      // "after 3 failed reloads", timed from the start of the first failed load to the end of the
      // good one.
      if (failuresInARow_++ == 0) {
        firstFailureStart_ = loadStart_;
        line = std::string(texts::kReloadFailed) + status.message();
      }
    }
  }
  changed_.notify_all();
  if (!line.empty() && log_) log_(line);
}

ReloadMonitor::Stats ReloadMonitor::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

void ReloadMonitor::watch(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  std::uint64_t reported = 0;
  for (;;) {
    // The number of the load last reported keeps a load that is still running from being reported
    // twice.
    if (!changed_.wait(lock, stop, [&] { return stats_.inProgress && loadNumber_ != reported; })) return;
    const std::uint64_t load = loadNumber_;
    // Counted from the load's start, not from when this thread woke, so a late wake does not
    // stretch the limit.
    const auto deadline = loadStart_ + stillRunningAfter_;
    // Wakes when the load ends, or at the deadline with the load still running.
    if (changed_.wait_until(lock, stop, deadline, [&] { return !stats_.inProgress || loadNumber_ != load; })) {
      continue;
    }
    // A stop also ends the wait above with the load still running, and must not be taken for the
    // deadline.
    if (stop.stop_requested()) return;
    reported = load;
    const std::string line = std::string(texts::kReloadStillRunning) + shortDuration(stillRunningAfter_);
    lock.unlock();
    if (log_) log_(line);
    lock.lock();
  }
}

}  // namespace varnel
