#include "reload/ticker.h"

namespace varnel {

Ticker::Ticker(Clock& clock, Clock::duration period)
    : clock_(clock), period_(period), start_(clock.now()) {}

std::int64_t Ticker::dueTicks(Clock::time_point at) const { return (at - start_) / period_; }

Clock::time_point Ticker::nextTick() const {
  // A period of centuries would run past the clock's range: such a tick never comes.
  const auto limit = Clock::time_point::max() - start_;
  if (taken_ + 1 > limit / period_) return Clock::time_point::max();
  return start_ + period_ * (taken_ + 1);
}

bool Ticker::wait(std::stop_token stop) {
  // Every tick after the last one taken and up to now collapses into one.
  while (dueTicks(clock_.now()) <= taken_) {
    // Sleeps are cut into hours so that no deadline is too far for the clock.
    const Clock::time_point now = clock_.now();
    const Clock::time_point deadline =
        nextTick() - now > std::chrono::hours(1) ? now + std::chrono::hours(1) : nextTick();
    if (!clock_.sleepUntil(deadline, stop)) return false;
  }
  taken_ = dueTicks(clock_.now());
  return true;
}

}  // namespace varnel
