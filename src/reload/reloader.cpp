/*
 * Callers queue callbacks under mutex_; one thread takes the whole queue, runs a load without
 * holding the lock and hands the result to the callbacks it took. Between loads the same thread
 * runs the idle task, if there is one. Tickets count up by one per accepted request, so a caller
 * can look up or withdraw its request until a load takes it.
 */
#include "reload/reloader.h"

#include <algorithm>
#include <future>

namespace varnel {

Reloader::Reloader(std::function<Status()> load, ReloadMonitor* monitor, Idle idle)
    : load_(std::move(load)),
      monitor_(monitor),
      idle_(std::move(idle)),
      thread_([this](std::stop_token stop) { run(stop); }) {}

Reloader::~Reloader() { stop(); }

void Reloader::stop() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  // Declared before the lock, so the callbacks are destroyed after the mutex is released.
  std::vector<std::pair<Ticket, Done>> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(waiting_);
}

std::optional<Reloader::Ticket> Reloader::request(Done done, std::size_t limit) {
  Ticket ticket;
  {
    std::lock_guard lock(mutex_);
    // Checked under the mutex that stop() takes to empty the queue, so a request that gets in just
    // before a stop is not left behind in it.
    if (waiting_.size() >= limit || thread_.get_stop_token().stop_requested()) return std::nullopt;
    ticket = ++lastTicket_;
    waiting_.emplace_back(ticket, std::move(done));
  }
  wake_.notify_one();
  return ticket;
}

std::size_t Reloader::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

bool Reloader::isWaiting(Ticket ticket) const {
  std::lock_guard lock(mutex_);
  return std::any_of(waiting_.begin(), waiting_.end(), [&](const auto& w) { return w.first == ticket; });
}

void Reloader::withdraw(Ticket ticket) {
  Done dropped;  // destroyed after the lock is let go: it may hold a connection
  std::lock_guard lock(mutex_);
  const auto found = std::find_if(waiting_.begin(), waiting_.end(), [&](const auto& w) { return w.first == ticket; });
  if (found == waiting_.end()) return;
  dropped = std::move(found->second);
  waiting_.erase(found);
}

Status Reloader::loadAndWait() {
  std::promise<Status> result;
  auto future = result.get_future();
  if (!request([&result](const Status& status) { result.set_value(status); })) {
    return Status::error("the reloader has stopped");
  }
  return future.get();
}

void Reloader::run(std::stop_token stop) {
  for (;;) {
    std::vector<std::pair<Ticket, Done>> served;
    {
      std::unique_lock lock(mutex_);
      const auto asked = [this] { return !waiting_.empty(); };
      if (idle_.task) {
        if (!wake_.wait_for(lock, stop, idle_.every, asked)) {
          if (stop.stop_requested()) return;
          // The task runs unlocked, so that request() does not block for as long as it takes.
          lock.unlock();
          idle_.task();
          continue;
        }
      } else if (!wake_.wait(lock, stop, asked)) {
        return;
      }
      // With tickets 1 to 3 queued, one load answers all three; ticket 4, made during that load,
      // lands in the emptied queue.
      served.swap(waiting_);
    }
    // Requests made from here on wait for the next load.
    if (monitor_) monitor_->loadStarted();
    const Status status = load_();
    // Told before the callbacks run, so that one reading the monitor's stats finds this load
    // counted.
    if (monitor_) monitor_->loadFinished(status);
    for (const auto& [ticket, done] : served) done(status);
  }
}

}  // namespace varnel
