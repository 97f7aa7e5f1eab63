// The memory that unfinished requests hold. A connection reads a request
// into a buffer of its own that grows with what the client sends, up to the
// head limit, and over TLS OpenSSL holds the state of a handshake until it
// ends; a client that sends most of a large head, or starts handshakes, and
// then waits, on many connections at once, would otherwise hold that much
// on each of them for the request's whole time limit. The first
// kUncountedBytes of a connection are free (every usual request fits them,
// and an idle connection keeps no more); past that, connections share a
// budget, and past the budget those that have held theirs longest are
// closed first.
//
// Thread-safety: every member may be called from any thread at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>

#include "base/rate_limit.h"

namespace varnel {

class UnfinishedRequestBudget {
 public:
  static constexpr std::size_t kUncountedBytes = 1024;
  using Ticket = std::uint64_t;  // 0: not counted
  // `log`, when set, gets a line when connections are closed (at most one
  // every ten seconds, with the count since the last one).
  explicit UnfinishedRequestBudget(std::size_t budgetBytes, std::function<void(std::string_view)> log = {});

  // A connection holds `bytes` now; `ticket` is what the last
  // call returned (0 the first time). Returns the ticket to give next time:
  // 0 while the buffer holds kUncountedBytes or less. `close`, taken with a
  // new ticket only, ends that connection: it is called at most once, from
  // any thread, possibly after release(), so it holds what it needs and
  // must not call back here. A ticket closed for the budget stays
  // uncounted.
  Ticket hold(Ticket ticket, std::size_t bytes, std::function<void()> close);
  // The connection is gone, or holds little again.
  void release(Ticket ticket);

  // Bytes counted now, at most the budget once hold() has returned.
  std::size_t bytes() const;
  // Connections closed for the budget so far.
  std::uint64_t closed() const { return closed_.load(std::memory_order_relaxed); }
  std::size_t budget() const { return budget_; }

 private:
  struct Held {
    std::size_t bytes = 0;
    std::function<void()> close;
  };

  const std::size_t budget_;
  const std::function<void(std::string_view)> log_;
  mutable std::mutex mutex_;
  std::map<Ticket, Held> held_;  // oldest first; guarded by mutex_
  Ticket nextTicket_ = 1;        // guarded by mutex_
  std::size_t bytes_ = 0;        // guarded by mutex_
  std::atomic<std::uint64_t> closed_{0};
  RateLimit logLimit_{std::chrono::seconds(10)};
};

}  // namespace varnel
