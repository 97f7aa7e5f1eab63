// What the service manager (systemd, with Type=notify) learns of the
// service's life: ready once it listens, stopping when a graceful stop
// begins, and, when the unit sets WatchdogSec=, a ping from the I/O threads
// at half the period for as long as they turn. A wedged event loop then
// misses its pings and is restarted; a hung database is not such a case,
// since loads run on a thread of their own and the loop goes on serving.
// Without a manager every call does nothing.
//
// Thread-safety: made, told ready and destroyed on the thread that runs the
// service; `stopping` may come from an I/O thread.
#pragma once

#include <chrono>
#include <optional>

#include "net/io_clock.h"
#include "net/io_threads.h"

namespace varnel {

class ServiceManagerLink {
 public:
  // `period` is how often the manager wants a ping at the latest, or nullopt.
  ServiceManagerLink(IoThreads& contexts, std::optional<std::chrono::microseconds> period);

  // Listening: tells READY=1 and starts the watchdog's pings.
  void ready();
  // A graceful stop has begun: tells STOPPING=1.
  void stopping();

 private:
  void ping();

  IoTimer timer_;
  const std::optional<std::chrono::microseconds> period_;
};

}  // namespace varnel
