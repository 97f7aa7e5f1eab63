// A periodic timer with at most one pending tick.
//
// Ticks fall on whole multiples of the period counted from the moment the
// ticker was made. A tick that falls due while an earlier one is still
// waiting to be taken is dropped, so a consumer that was busy for several
// periods gets one tick at once and then the next one on the grid.
// Not thread-safe: one consumer.
#pragma once

#include <cstdint>
#include <stop_token>

#include "reload/clock.h"

namespace varnel {

class Ticker {
 public:
  Ticker(Clock& clock, Clock::duration period);

  // Takes the pending tick, or waits for the next one. False when a stop
  // was requested while waiting.
  bool wait(std::stop_token stop = {});

 private:
  // Index of the latest tick that has fallen due by `at`.
  std::int64_t dueTicks(Clock::time_point at) const;
  Clock::time_point nextTick() const;

  Clock& clock_;
  Clock::duration period_;
  Clock::time_point start_;
  std::int64_t taken_ = 0;  // index of the last tick taken; 0 is the start
};

}  // namespace varnel
