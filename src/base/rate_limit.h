// Lets one log line through per period for a thing that can happen many
// times a second, and says how many it stood for.
//
// Thread-safety: every member may be called from any thread at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace varnel {

class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RateLimit(Clock::duration period) : period_(period) {}

  // Counts `events` that happened at `now`. When a line is due, returns how
  // many events it stands for (these and those held back since the last
  // line); otherwise nullopt, and they are held back.
  std::optional<std::uint64_t> count(std::uint64_t events, Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mutex_);
    heldBack_ += events;
    if (lastLine_ && now - *lastLine_ < period_) return std::nullopt;
    lastLine_ = now;
    return std::exchange(heldBack_, 0);
  }

 private:
  const Clock::duration period_;
  std::mutex mutex_;
  std::optional<Clock::time_point> lastLine_;  // guarded by mutex_
  std::uint64_t heldBack_ = 0;                 // guarded by mutex_
};

}  // namespace varnel
