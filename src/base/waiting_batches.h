// Callers that wait for work which one background job does for all of them
// at once: at most one job is handed over at a time, and it takes the
// waiters batch after batch until none is left (a batch a turn, handing
// itself over again for the next, so that it holds its runner no longer
// than one batch takes). A waiter added while the job runs goes with its
// next batch; one added after the job found none left is told to hand over
// a new job.
//
// Thread-safety: every member may be called from any thread at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

namespace varnel {

template <class Waiter>
class WaitingBatches {
 public:
  struct Added {
    std::uint64_t id;  // for withdraw()
    bool handOver;     // no job runs: the caller must hand one over
  };

  Added add(Waiter waiter) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = ++next_;
    waiting_.emplace(id, std::move(waiter));
    return Added{id, !std::exchange(handedOver_, true)};
  }

  // A waiter that leaves; one already taken in a batch may still be served.
  void withdraw(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    waiting_.erase(id);
  }

  // For the job: the waiters so far, by the order they came in. Empty
  // when none is left, and the job is then over; else the job must come
  // back for the next batch.
  std::map<std::uint64_t, Waiter> take() {
    std::lock_guard lock(mutex_);
    std::map<std::uint64_t, Waiter> batch;
    batch.swap(waiting_);
    if (batch.empty()) handedOver_ = false;
    return batch;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Waiter> waiting_;  // guarded by mutex_
  std::uint64_t next_ = 0;                   // guarded by mutex_
  bool handedOver_ = false;                  // guarded by mutex_
};

}  // namespace varnel
