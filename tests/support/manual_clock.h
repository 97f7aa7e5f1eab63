// A clock that only moves when told to, or when someone sleeps on it: then
// it jumps to the deadline and notes it. Not thread-safe: for tests that
// drive the clock's one user from the test's thread.
#pragma once

#include <chrono>
#include <vector>

#include "reload/clock.h"

namespace varnel::testing {

class ManualClock : public Clock {
 public:
  time_point now() override { return now_; }
  bool sleepUntil(time_point deadline, std::stop_token) override {
    sleeps.push_back(deadline - origin);
    if (deadline > now_) now_ = deadline;
    return true;
  }
  void advance(duration d) { now_ += d; }
  duration elapsed() const { return now_ - origin; }

  const time_point origin = time_point(std::chrono::hours(1000));
  std::vector<duration> sleeps;  // each deadline slept until, from the origin

 private:
  time_point now_ = origin;
};

}  // namespace varnel::testing
