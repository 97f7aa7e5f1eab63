// Waiting for something that happens on another thread or in another
// process, bounded in time.
#pragma once

#include <chrono>
#include <thread>

namespace varnel::testing {

// Checks `condition` until it holds or `limit` has passed; whether it held.
template <typename Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds limit = std::chrono::seconds(5),
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace varnel::testing
