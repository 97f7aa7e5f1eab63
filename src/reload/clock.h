// Time as the reload timer sees it, kept abstract so that tests can drive
// it without sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace varnel {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual time_point now() = 0;
  // Blocks until `deadline`; false when a stop was requested first.
  virtual bool sleepUntil(time_point deadline, std::stop_token stop) = 0;
};

// The monotonic clock of the system. Thread-safe.
class SteadyClock : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  bool sleepUntil(time_point deadline, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    return !wakeup_.wait_until(lock, stop, deadline, [] { return false; }) && !stop.stop_requested();
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any wakeup_;
};

}  // namespace varnel
