#include "reload/reload_timer.h"

namespace varnel {

ReloadTimer::ReloadTimer(Clock& clock, Clock::duration period, std::function<void()> load)
    : ticker_(clock, period), load_(std::move(load)) {
  thread_ = std::jthread([this](std::stop_token stop) {
    while (ticker_.wait(stop)) load_();
  });
}

ReloadTimer::~ReloadTimer() { stop(); }

void ReloadTimer::stop() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace varnel
