/*
 * Runs the loads one at a time on its own thread and answers every request gathered before a load
 * with that load's status. Callers queue a callback, or block in loadAndWait().
 */
#include "refresh/reloader.h"

#include <future>

namespace varnel {

Reloader::Reloader(std::function<Status()> load, ReloadMonitor* monitor)
    : load_(std::move(load)), monitor_(monitor), thread_([this](std::stop_token stop) { run(stop); }) {}

Reloader::~Reloader() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void Reloader::request(Done done) {
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(done));
  }
  wake_.notify_one();
}

Status Reloader::loadAndWait() {
  std::promise<Status> result;
  auto future = result.get_future();
  // Waits for the reloader's thread, so calling this from a load or a callback would wait forever.
  request([&result](const Status& status) { result.set_value(status); });
  return future.get();
}

void Reloader::run(std::stop_token stop) {
  for (;;) {
    std::vector<Done> served;
    {
      std::unique_lock lock(mutex_);
      // Requests already queued at a stop are still served: the wait gives false only when none
      // are left.
      if (!wake_.wait(lock, stop, [this] { return !waiting_.empty(); })) return;
      served.swap(waiting_);
    }
    // Requests made from here on wait for the next load.
    if (monitor_) monitor_->loadStarted();
    const Status status = load_();
    if (monitor_) monitor_->loadFinished(status);
    for (const auto& done : served) done(status);
  }
}

}  // namespace varnel
