/*
 * Loops on the ticker until its wait reports a stop; the join means that no tick runs once stop()
 * or the destructor returns.
 */
#include "reload/reload_timer.h"

namespace varnel {

ReloadTimer::ReloadTimer(Clock& clock, Clock::duration period, std::function<void()> tick)
    : ticker_(clock, period), tick_(std::move(tick)) {
  thread_ = std::jthread([this](std::stop_token stop) {
    while (ticker_.wait(stop)) tick_();
  });
}

ReloadTimer::~ReloadTimer() { stop(); }

void ReloadTimer::stop() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace varnel
