// The memory that unfinished requests hold. A connection reads a request
// into a buffer of its own that grows with what the client sends, up to the
// head limit, and over TLS OpenSSL holds the state of a handshake, or of a
// record that has not all come, until it ends; a client that sends most of
// a large head, or starts handshakes, and then waits, on many connections
// at once, would otherwise hold that much on each of them for the
// request's whole time limit. The first kUncountedBytes of a connection are
// free (every usual request fits them, and an idle connection keeps no
// more); past that, connections share a budget.
//
// Past the budget, what goes is the newest holdings of the client address
// that holds the most, as nginx's limit_conn keys on the address: a flood
// sheds its own connections, and a client that holds no more than its fair
// share (the budget over the number of clients holding any) is never closed
// for another's sake, however slow its handshake or request.
//
// Thread-safety: every member may be called from any thread at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/bounds.h"
#include "base/log.h"
#include "base/rate_limit.h"

namespace varnel {

class UnfinishedRequestBudget {
 public:
  static constexpr std::size_t kUncountedBytes = bounds::kUncountedRequestBytes;
  using Ticket = std::uint64_t;  // 0: not counted
  // `log`, when set, gets a line when connections are closed (at most one
  // every ten seconds, with the count since the last one).
  explicit UnfinishedRequestBudget(std::size_t budgetBytes, LogSink log = {});

  // A connection of the client at `client` (its address) holds `bytes`
  // now; `ticket` is what the last call returned (0 the first time; the
  // client is read with a new ticket only). Returns the ticket to give next
  // time: 0 while the buffer holds kUncountedBytes or less. `close`, taken
  // with a new ticket only, ends that connection: it is called at most
  // once, from any thread, possibly after release(), so it holds what it
  // needs and must not call back here. A ticket closed for the budget
  // stays uncounted.
  Ticket hold(Ticket ticket, std::string_view client, std::size_t bytes, std::function<void()> close);
  // The connection is gone, or holds little again.
  void release(Ticket ticket);

  // Bytes counted now, at most the budget once hold() has returned.
  std::size_t bytes() const;
  // Bytes counted now for one client address.
  std::size_t bytesOf(std::string_view client) const;
  // Connections closed for the budget so far.
  std::uint64_t closed() const { return closed_.load(std::memory_order_relaxed); }
  std::size_t budget() const { return budget_; }

 private:
  struct Client {
    std::size_t bytes = 0;
    std::set<Ticket> tickets;  // newest last
  };
  using Clients = std::map<std::string, Client, std::less<>>;
  struct Held {
    std::size_t bytes = 0;
    Clients::iterator client;
    std::function<void()> close;
  };

  // Sets a client's count, keeping byBytes_ in order. mutex_ held.
  void recount(Clients::iterator client, std::size_t bytes);
  // Forgets a ticket; returns its close call. mutex_ held.
  std::function<void()> drop(std::map<Ticket, Held>::iterator held);

  const std::size_t budget_;
  const LogSink log_;
  mutable std::mutex mutex_;
  std::map<Ticket, Held> held_;  // guarded by mutex_
  Clients clients_;              // those holding any; guarded by mutex_
  // The clients by what they hold, the most last; guarded by mutex_.
  std::set<std::pair<std::size_t, const std::string*>> byBytes_;
  Ticket nextTicket_ = 1;  // guarded by mutex_
  std::size_t bytes_ = 0;  // guarded by mutex_
  std::atomic<std::uint64_t> closed_{0};
  RateLimit logLimit_{bounds::kRepeatedLineEvery};
};

// What one connection holds against the budget, told as it changes; lets
// go of it when destroyed. Used on the connection's I/O thread only.
class UnfinishedRequestHold {
 public:
  // No budget: nothing is counted. `client` must outlive the hold.
  UnfinishedRequestHold(UnfinishedRequestBudget* budget, const std::string& client)
      : budget_(budget), client_(client) {}
  ~UnfinishedRequestHold() {
    if (budget_) budget_->release(ticket_);
  }
  UnfinishedRequestHold(const UnfinishedRequestHold&) = delete;
  UnfinishedRequestHold& operator=(const UnfinishedRequestHold&) = delete;

  // The connection holds `bytes` now. `makeClose()` makes the call that
  // closes the connection should the budget shed it; it is made only when
  // the connection is first counted.
  template <class MakeClose>
  void set(std::size_t bytes, MakeClose&& makeClose) {
    if (!budget_ || bytes == told_) return;
    told_ = bytes;
    if (ticket_ == 0 && bytes <= UnfinishedRequestBudget::kUncountedBytes) return;  // the usual request
    ticket_ = budget_->hold(ticket_, client_, bytes, ticket_ == 0 ? makeClose() : std::function<void()>());
  }

 private:
  UnfinishedRequestBudget* const budget_;
  const std::string& client_;
  UnfinishedRequestBudget::Ticket ticket_ = 0;
  std::size_t told_ = 0;  // what the budget last heard
};

}  // namespace varnel
