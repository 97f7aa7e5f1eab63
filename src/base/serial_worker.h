// Runs jobs one at a time, in the order they came, on a thread of its own,
// with a bounded queue: a job that would wait past the bound is refused,
// and one whose asker left is taken back before it starts.
//
// Thread-safety: every member may be called from any thread at once; jobs
// run on the worker's thread alone.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

namespace varnel {

class SerialWorker {
 public:
  using Ticket = std::uint64_t;

  explicit SerialWorker(std::size_t maxWaiting) : maxWaiting_(maxWaiting) {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  // Waits for the running job; the jobs still waiting are dropped unrun.
  ~SerialWorker() { stop(); }
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Queues the job; nullopt, and the job dropped, when `maxWaiting` jobs
  // already wait or the worker is stopping.
  std::optional<Ticket> post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (stopping_ || waiting_.size() >= maxWaiting_) return std::nullopt;
    waiting_.emplace_back(++lastTicket_, std::move(job));
    wake_.notify_one();
    return lastTicket_;
  }

  // Takes back a job that has not started; one that has runs to its end.
  void withdraw(Ticket ticket) {
    std::function<void()> dropped;  // destroyed outside the lock
    std::lock_guard lock(mutex_);
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      if (it->first == ticket) {
        dropped = std::move(it->second);
        waiting_.erase(it);
        return;
      }
    }
  }

  // Jobs queued and not yet started.
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
  }

  // Takes no more jobs, waits for the running one, drops the rest.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    std::deque<std::pair<Ticket, std::function<void()>>> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(waiting_);
  }

 private:
  void run(std::stop_token stop) {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        if (!wake_.wait(lock, stop, [this] { return !waiting_.empty(); })) return;
        job = std::move(waiting_.front().second);
        waiting_.pop_front();
      }
      job();
    }
  }

  const std::size_t maxWaiting_;
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<std::pair<Ticket, std::function<void()>>> waiting_;  // guarded by mutex_
  Ticket lastTicket_ = 0;                                         // guarded by mutex_
  bool stopping_ = false;                                         // guarded by mutex_
  std::jthread thread_;  // last, so that it starts once the rest is made
};

}  // namespace varnel
