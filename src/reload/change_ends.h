// Ends changes at their time, not at the next load: wakes at the earliest
// end of a change in force and takes the changes that have ended off the
// list, logging one line for each.
//
// Thread-safety: poke() may be called from any thread, also under the
// layer's lock; the waiting runs on a thread of its own.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>

#include "base/log.h"
#include "domains/change_layer.h"

namespace varnel {

class ChangeEnds {
 public:
  // The layer must outlive this object.
  ChangeEnds(ChangeLayer& layer, LogSink log);
  ~ChangeEnds();

  // The earliest end may have moved: look again.
  void poke();

 private:
  void run(std::stop_token stop);

  ChangeLayer& layer_;
  LogSink log_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  bool poked_ = false;  // guarded by mutex_
  std::jthread thread_;  // last, so that it starts once the rest is made
};

}  // namespace varnel
