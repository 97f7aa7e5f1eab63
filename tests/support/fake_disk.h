// A disk in memory for the per-site files: it can fail every write, fail
// some of them, or hold writes until released, like a full or hung disk.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "base/file_writer.h"

namespace varnel::testing {

class FakeDisk final : public FileWriter {
 public:
  Status replaceWhole(const std::string& path, std::string_view content) override {
    std::unique_lock lock(mutex_);
    ++started_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !holding_; });
    if (!failure_.empty()) return Status::error(failure_);
    if (failEvery_ > 0 && ++writes_ % failEvery_ == 0) return Status::error("write " + path + ": disk full");
    files_[path] = std::string(content);
    return Status();
  }

  bool isFolder(const std::string&) override {
    std::lock_guard lock(mutex_);
    return hasFolder_;
  }
  // Whether the folder the files go to is there; it is unless told.
  void setFolder(bool present) {
    std::lock_guard lock(mutex_);
    hasFolder_ = present;
  }

  // Every write fails with `reason` until it is set to the empty text.
  void setFailure(std::string reason) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(reason);
  }
  // Every n-th write fails; 0 for none.
  void failEvery(int n) {
    std::lock_guard lock(mutex_);
    failEvery_ = n;
  }
  // Writes wait until release().
  void hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    changed_.notify_all();
  }
  // Waits until `count` writes have started; false after 5 s.
  bool waitForWrites(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return started_ >= count; });
  }

  int writesStarted() const {
    std::lock_guard lock(mutex_);
    return started_;
  }

  std::map<std::string, std::string> files() const {
    std::lock_guard lock(mutex_);
    return files_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::string> files_;
  std::string failure_;
  int failEvery_ = 0;
  int writes_ = 0;
  int started_ = 0;
  bool holding_ = false;
  bool hasFolder_ = true;
};

}  // namespace varnel::testing
