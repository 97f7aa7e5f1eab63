// Keeps time for the reloads: calls `tick` once per period, on a thread of
// its own, for as long as it lives. The service's tick only asks the
// reloader for a load and returns, so this thread never waits for a
// database; a tick that falls due while `tick` runs is taken as soon as it
// returns.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "reload/clock.h"
#include "reload/ticker.h"

namespace varnel {

class ReloadTimer {
 public:
  // The ticker is made now: the first load comes one full period later.
  // `tick` runs on the timer's thread.
  ReloadTimer(Clock& clock, Clock::duration period, std::function<void()> tick);
  // Stops the timer and waits for a running tick to return.
  ~ReloadTimer();

  // Stops and waits for a running tick to return.
  void stop();
  // Asks the timer to stop without waiting for it.
  void requestStop() { thread_.request_stop(); }

 private:
  Ticker ticker_;
  std::function<void()> tick_;
  std::jthread thread_;
};

}  // namespace varnel
