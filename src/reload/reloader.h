// Runs database loads one at a time, for whoever asks: the reload timer
// and any number of API calls.
//
// A request is served by the next load that starts after it is made: a
// request made while a load runs waits for the load after it, and every
// request made meanwhile shares that one load. So loads never overlap, the
// newest one always finishes last, and at most one is pending however many
// callers there are. Loads run on one thread of the reloader's own, so a
// hung database holds that thread and no other.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/status.h"
#include "reload/reload_monitor.h"

namespace varnel {

// Work for the reloader's thread while no load is asked for: `task`, run
// once `every` has passed since the thread last ran anything, and never at
// the same time as a load, so that what it reads and what a load reads are
// put in place in the order they were read.
struct ReloaderIdle {
  std::function<void()> task;
  std::chrono::milliseconds every{0};
};

class Reloader {
 public:
  using Done = std::function<void(const Status&)>;

  using Idle = ReloaderIdle;

  // `monitor`, when given, is told of every load and must outlive the reloader.
  explicit Reloader(std::function<Status()> load, ReloadMonitor* monitor = nullptr, Idle idle = {});
  // Stops taking requests and waits for a running load to return.
  ~Reloader();

  using Ticket = std::uint64_t;

  // Asks for a load and returns at once; `done` gets the result of the
  // load that serves the request, on the reloader's thread. Refused, with
  // nullopt and `done` never called, when `limit` requests already wait.
  std::optional<Ticket> request(Done done, std::size_t limit = SIZE_MAX);

  // Takes back a request that still waits for its load: its `done` is
  // dropped uncalled. A request whose load has started is served all the same.
  void withdraw(Ticket ticket);

  // Asks for a load and waits for its result.
  Status loadAndWait();

  // Requests waiting for a load that has not started.
  std::size_t waiting() const;
  // Whether that request still waits for its load to start.
  bool isWaiting(Ticket ticket) const;

  // Takes no more requests, waits for a running load to return, and drops
  // the requests still waiting uncalled. Called again, does nothing.
  void stop();

 private:
  void run(std::stop_token stop);

  std::function<Status()> load_;
  ReloadMonitor* monitor_;
  Idle idle_;
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  std::vector<std::pair<Ticket, Done>> waiting_;  // served by the next load; guarded by mutex_
  Ticket lastTicket_ = 0;                         // guarded by mutex_
  std::jthread thread_;        // last, so that it starts once the rest is made
};

}  // namespace varnel
