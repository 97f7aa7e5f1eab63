// What the service manager (systemd, with Type=notify) learns of the
// service's life: ready once it listens, stopping when a graceful stop
// begins, and, when the unit sets WatchdogSec=, a ping for as long as every
// I/O thread and every watched worker turns. Each I/O thread owns its
// connections for their life, so a wedged thread leaves its share of them
// unserved whatever the others do; and a wedged worker that makes the
// documents leaves every poll of a new version waiting, while the I/O
// threads turn. A ping is sent only once every thread and worker has run
// the beat posted to it with the ping before, so one that stops running its
// jobs stops the pings, and systemd restarts the process. A hung database
// is not such a case, since loads run on a thread of their own and the
// other threads go on serving; nor a hung disk, whose files are written on
// a thread that is not watched. Without a manager every call does nothing.
//
// Thread-safety: made, told ready and destroyed on the thread that runs the
// service, before the I/O threads run and after they stop; `stopping` may
// come from an I/O thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/job_runner.h"
#include "base/platform.h"
#include "net/io_clock.h"
#include "net/io_threads.h"

namespace varnel {

class ServiceManagerLink {
 public:
  // Tells the manager one state, such as "READY=1". Called from any thread.
  using Notify = std::function<void(const char* state)>;
  // Runs a beat on a worker's thread, after the jobs handed to it before.
  // A worker's jobs must each end within a fraction of the period (one
  // batch of work a job, not a loop for as long as work comes).
  using Worker = JobRunner;

  // `period` is how often the manager wants a ping at the latest, or
  // nullopt. A beat may run after the object is gone.
  ServiceManagerLink(IoThreads& contexts, std::optional<std::chrono::microseconds> period,
                     Notify notify = platform::notifyServiceManager, std::vector<Worker> workers = {});

  // Listening: tells READY=1 and starts the watchdog's pings.
  void ready();
  // A graceful stop has begun: tells STOPPING=1.
  void stopping();

 private:
  // Runs every quarter of the period on the first thread: pings and posts
  // the next beats when every thread has run the last ones.
  void check();

  IoThreads& contexts_;
  IoTimer timer_;
  const std::optional<std::chrono::microseconds> period_;
  const Notify notify_;
  const std::vector<Worker> workers_;
  // For each thread, then each worker, the last beat it ran; shared with
  // the beats, which may outlive the object. And the last beat posted to all.
  std::shared_ptr<std::atomic<std::uint64_t>[]> ran_;
  std::uint64_t sent_ = 0;
};

}  // namespace varnel
