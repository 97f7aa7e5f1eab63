// The clock of every I/O timer and deadline. In the service it is the
// system's steady clock. A test may hold it still and move it by hand
// (testing::HeldIoClock), so that a time limit is tried at its edge without
// waiting for it. Asio's timers read their clock through a static now(), so
// this clock is a type that the timers carry (IoTimer, IoThreads::Timer),
// not an object passed in.
//
// Thread-safety: now() may be called from any thread.
#pragma once

#include <atomic>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>

namespace varnel {

namespace testing {
class HeldIoClock;
}

class IoClock {
 public:
  using Steady = std::chrono::steady_clock;
  using rep = Steady::rep;
  using period = Steady::period;
  using duration = Steady::duration;
  using time_point = Steady::time_point;
  static constexpr bool is_steady = true;

  static time_point now() noexcept {
    if (held_.load(std::memory_order_acquire)) [[unlikely]] {
      return time_point(duration(heldAt_.load(std::memory_order_acquire)));
    }
    return Steady::now() + duration(offset_.load(std::memory_order_relaxed));
  }

  static bool held() noexcept { return held_.load(std::memory_order_relaxed); }

 private:
  friend class testing::HeldIoClock;
  static inline std::atomic<bool> held_{false};
  static inline std::atomic<rep> heldAt_{0};
  // How far a clock once held and let go is ahead of the steady clock, so
  // that it never runs backwards; 0 in the service.
  static inline std::atomic<rep> offset_{0};
};

// How long a wait on the clock blocks for real: as long as the clock says,
// unless a test holds it; then a millisecond at most, so that the wait sees
// the test move it.
struct IoClockWaitTraits {
  static IoClock::duration to_wait_duration(const IoClock::duration& d) {
    if (IoClock::held()) [[unlikely]] return std::min(d, IoClock::duration(std::chrono::milliseconds(1)));
    return d;
  }
  static IoClock::duration to_wait_duration(const IoClock::time_point& t) {
    const auto now = IoClock::now();
    if (t <= now) return IoClock::duration::zero();
    if (t - now > IoClock::duration::max() / 2) return to_wait_duration(IoClock::duration::max() / 2);
    return to_wait_duration(t - now);
  }
};

template <class Executor>
using BasicIoTimer = boost::asio::basic_waitable_timer<IoClock, IoClockWaitTraits, Executor>;
// A timer on the I/O clock for users without an executor type of their own.
using IoTimer = BasicIoTimer<boost::asio::any_io_executor>;

}  // namespace varnel
