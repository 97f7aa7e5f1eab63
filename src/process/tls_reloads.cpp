/*
 * One thread sleeps until it is asked, told to stop or a period has passed, then loads the pair
 * and logs the outcome. The lock guards only the two flags and is not held during a load, so
 * request() never waits for the disk.
 */
#include "process/tls_reloads.h"

#include <optional>
#include <utility>

#include "base/contract_texts.h"

namespace varnel {

TlsReloads::TlsReloads(TlsContextSource& source, std::chrono::nanoseconds period,
                       LogSink log)
    : source_(source), period_(period), log_(std::move(log)), thread_([this] { run(); }) {}

TlsReloads::~TlsReloads() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void TlsReloads::request() {
  {
    std::lock_guard lock(mutex_);
    asked_ = true;
  }
  wake_.notify_one();
}

void TlsReloads::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, period_, [this] { return asked_ || stopping_; });
    if (stopping_) return;
    // Taken before the load: a request made during it sets the flag again and gets a load of its
    // own, while several made before it share one.
    const bool asked = std::exchange(asked_, false);
    lock.unlock();
    const std::optional<Status> outcome = asked ? std::optional<Status>(source_.reload()) : source_.reloadIfChanged();
    if (outcome && log_) {
      if (outcome->ok()) log_(Priority::kInfo, texts::kTlsReloaded);
      else log_(Priority::kError, std::string(texts::kTlsReloadFailed) + outcome->message() + "; the pair in use stays");
    }
    lock.lock();
  }
}

}  // namespace varnel
