// Puts files read at start in use again without a restart: on request
// (SIGHUP) and whenever they change, looked at every `period`. They are read
// on a thread of their own, so that a slow disk holds up no connection and
// no other reload. The source decides what changed and keeps what it read
// when the new files do not load; the outcome of each reload tried is told.
//
// Thread-safety: `request` from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/status.h"

namespace varnel {

class FileReloads {
 public:
  struct Files {
    // Reads the files again and puts them in use when they load.
    std::function<Status()> reload;
    // The same only when a file changed since the last read; nullopt when none did.
    std::function<std::optional<Status>()> reloadIfChanged;
    // Told the outcome of every reload that was tried.
    std::function<void(const Status&)> tell;
    // Called after every look at the files, whatever it found; may be unset.
    std::function<void()> looked;
  };

  FileReloads(Files files, std::chrono::nanoseconds period);
  ~FileReloads();

  void request();

 private:
  void run();

  const Files files_;
  const std::chrono::nanoseconds period_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool asked_ = false;     // guarded by mutex_
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;     // last, so that it starts once the rest is made
};

}  // namespace varnel
