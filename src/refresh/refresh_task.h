// Reloads the domain list once per period, on a thread of its own, for as
// long as the task lives. Loads never overlap: a tick that falls due during
// a slow load starts the next one as soon as it returns.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "refresh/clock.h"
#include "refresh/ticker.h"

namespace varnel {

class RefreshTask {
 public:
  // The ticker is made now: the first load comes one full period later.
  // `load` runs on the task's thread; whatever it reports is dropped by it.
  RefreshTask(Clock& clock, Clock::duration period, std::function<void()> load);
  // Stops the task and waits for a running load to return.
  ~RefreshTask();

  // Stops and waits for a running load to return.
  void stop();
  // Asks the task to stop without waiting for it.
  void requestStop() { thread_.request_stop(); }

 private:
  Ticker ticker_;
  std::function<void()> load_;
  std::jthread thread_;
};

}  // namespace varnel
