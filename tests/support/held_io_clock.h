// Holds the I/O clock still while it lives, so that a test moves time by
// hand and tries a limit at its edge: a timer fires within a millisecond of
// the move that makes it due, and never before. On letting go, the clock
// runs on from where it was held, never backwards. One at a time per
// process; advance() may be called from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <cassert>
#include <chrono>
#include <future>

#include "net/io_clock.h"

namespace varnel::testing {

class HeldIoClock {
 public:
  HeldIoClock() {
    assert(!IoClock::held_);
    IoClock::heldAt_ = IoClock::now().time_since_epoch().count();
    IoClock::held_ = true;
  }
  ~HeldIoClock() {
    const auto ahead = IoClock::heldAt_ - IoClock::Steady::now().time_since_epoch().count();
    if (ahead > IoClock::offset_) IoClock::offset_ = ahead;
    IoClock::held_ = false;
  }
  HeldIoClock(const HeldIoClock&) = delete;
  HeldIoClock& operator=(const HeldIoClock&) = delete;

  void advance(IoClock::duration d) { IoClock::heldAt_ += d.count(); }
};

// Waits until every wait on `executor`'s timers that is due by the held
// clock has run its handler. For a context that one thread runs: a probe
// due now comes out of the timer queue with every wait due no later, and a
// handler posted after the probe's runs after all of theirs.
inline void runDueTimers(const boost::asio::any_io_executor& executor) {
  std::promise<void> probed;
  IoTimer probe(executor, IoClock::now());
  probe.async_wait([&](boost::system::error_code) { probed.set_value(); });
  probed.get_future().wait();
  std::promise<void> after;
  boost::asio::post(executor, [&] { after.set_value(); });
  after.get_future().wait();
}

}  // namespace varnel::testing
