// What every connection of one server shares: the routes and the limits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "base/bounds.h"
#include "base/log.h"
#include "http/route_table.h"
#include "limits/pinned_answers.h"
#include "limits/unfinished_request_budget.h"
#include "net/io_clock.h"
#include "server/answer_counters.h"
#include "tls/tls_context.h"

namespace varnel {

struct ServerOptions {
  // The limits and sizes, as base/bounds.h explains them. Running
  // handlers has no time limit.
  IoClock::duration requestTimeout = bounds::kRequestTime;
  // Unset, the request's time covers the wait for it too, from the end of
  // the answer before it (or the accept). Set, a connection may wait this
  // long for the first byte of a request, and the request's time starts
  // with that byte: for a proxy that keeps its idle connections open longer
  // than the request's time, and must see them closed on its side first.
  std::optional<IoClock::duration> idleTimeout;
  IoClock::duration writeTimeout = bounds::kWriteStallTime;
  std::uint32_t headerLimit = bounds::kHeadBytes;
  std::uint64_t bodyLimit = bounds::kBodyBytes;
  std::size_t writePiece = bounds::kWritePieceBytes;
  std::size_t kernelCopyPiece = bounds::kKernelCopyPieceBytes;
  // Where notices about failed accepts go.
  LogSink log;
  // Counts every answer by path and status, when set; must outlive the server.
  AnswerCounters* counters = nullptr;
  // Bounds the memory that slow readers pin with answers of older
  // generations, when set; must outlive the I/O contexts (their
  // connections let go of it when they are destroyed).
  PinnedAnswers* pinned = nullptr;
  // Bounds the memory that unfinished requests hold (request buffers past
  // their first KiB, TLS handshakes), when set; must outlive the I/O
  // contexts, as `pinned`.
  UnfinishedRequestBudget* unfinishedRequests = nullptr;
  // When set, every connection speaks TLS with the source's current
  // context, and plain HTTP is refused; must outlive the server.
  const TlsContextSource* tls = nullptr;
};

// A request read and not yet answered (or abandoned), counted while it
// lives, so that a graceful stop knows what it waits for.
class InFlightRequest {
 public:
  explicit InFlightRequest(std::atomic<int>& count) : count_(count) { ++count_; }
  ~InFlightRequest() { --count_; }
  InFlightRequest(const InFlightRequest&) = delete;
  InFlightRequest& operator=(const InFlightRequest&) = delete;

 private:
  std::atomic<int>& count_;
};

// One open connection, counted from its accept to its close; it moves
// with the connection from its handshake to its session.
class OpenConnection {
 public:
  OpenConnection() = default;
  explicit OpenConnection(std::atomic<std::int64_t>& count) : count_(&count) {
    count_->fetch_add(1, std::memory_order_relaxed);
  }
  OpenConnection(OpenConnection&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
  OpenConnection& operator=(OpenConnection&& other) noexcept {
    if (this != &other) {
      release();
      count_ = std::exchange(other.count_, nullptr);
    }
    return *this;
  }
  ~OpenConnection() { release(); }

 private:
  void release() {
    if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
    count_ = nullptr;
  }
  std::atomic<std::int64_t>* count_ = nullptr;
};

struct ServerContext {
  ServerContext(const RouteTable& routes, ServerOptions options) : routes(routes), options(std::move(options)) {}

  const RouteTable& routes;
  ServerOptions options;
  // Requests read and not yet answered, for a graceful stop.
  mutable std::atomic<int> inFlight{0};
  // Set when the server stops: connections close after their answer.
  mutable std::atomic<bool> stopping{false};
  // Connections open now, from their accept to their close.
  mutable std::atomic<std::int64_t> connections{0};
};

}  // namespace varnel
