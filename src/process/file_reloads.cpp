/*
 * One thread sleeps until a request, a stop or the period's end, and runs the callbacks without
 * the lock, so request() never waits for a read.
 */
#include "process/file_reloads.h"

#include <utility>

namespace varnel {

FileReloads::FileReloads(Files files, std::chrono::nanoseconds period)
    : files_(std::move(files)), period_(period), thread_([this] { run(); }) {}

FileReloads::~FileReloads() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  // Waits for a reload under way to finish.
  thread_.join();
}

void FileReloads::request() {
  {
    std::lock_guard lock(mutex_);
    asked_ = true;
  }
  wake_.notify_one();
}

void FileReloads::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, period_, [this] { return asked_ || stopping_; });
    if (stopping_) return;
    // Cleared before the read: requests made during it lead to one more reload.
    const bool asked = std::exchange(asked_, false);
    lock.unlock();
    const std::optional<Status> outcome = asked ? std::optional<Status>(files_.reload()) : files_.reloadIfChanged();
    if (outcome && files_.tell) files_.tell(*outcome);
    if (files_.looked) files_.looked();
    lock.lock();
  }
}

}  // namespace varnel
