/*
 * A thread asks the layer for its earliest end, sleeps until then or until poked, and has the
 * layer expire what is due.
 */
#include "reload/change_ends.h"

#include "base/contract_texts.h"
#include "domains/domain_json.h"

namespace varnel {

ChangeEnds::ChangeEnds(ChangeLayer& layer, LogSink log)
    : layer_(layer), log_(std::move(log)) {
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

ChangeEnds::~ChangeEnds() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void ChangeEnds::poke() {
  std::lock_guard lock(mutex_);
  poked_ = true;
  wake_.notify_one();
}

void ChangeEnds::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // Asked without mutex_ held, since poke() may take mutex_ under the layer's lock; the opposite
    // order here could deadlock.
    const std::optional<UtcTime> next = layer_.nextEnd();
    {
      std::unique_lock lock(mutex_);
      // A poke that comes between nextEnd() and the wait is kept in the flag, so the wait returns
      // at once.
      const auto woken = [this] { return poked_; };
      // The layer's clock decides what has ended; this one only wakes.
      if (next) {
        wake_.wait_until(lock, stop, *next, woken);
      } else {
        wake_.wait(lock, stop, woken);
      }
      poked_ = false;
    }
    if (stop.stop_requested()) return;
    for (const std::string& name : layer_.expire()) {
      if (!log_) continue;
      std::string line(texts::kChangeEnded);
      appendJsonString(line, name);
      line += " has ended; the site is as the view says";
      log_(Priority::kInfo, line);
    }
  }
}

}  // namespace varnel
