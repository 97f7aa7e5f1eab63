// What every connection of one server shares: the routes, the worker pool
// for blocking handlers, and the limits.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "server/answer_counters.h"
#include "limits/pinned_answers.h"
#include "limits/unfinished_request_budget.h"
#include "http/route_table.h"
#include "tls/tls_context.h"

namespace varnel {

struct ServerOptions {
  // A connection that is waiting for, or in the middle of, a request is
  // closed when the whole request, head and body, has not arrived within
  // this time. Running handlers has no limit.
  std::chrono::steady_clock::duration requestTimeout = std::chrono::seconds(60);
  // A connection whose answer has made no progress for this long is closed:
  // a client that stops reading must not hold its answer for ever.
  std::chrono::steady_clock::duration writeTimeout = std::chrono::seconds(60);
  // Larger heads get 431. Chunk-size lines, chunk extensions and trailers
  // are bounded by the same figure (400 past it).
  std::uint32_t headerLimit = 64 * 1024;
  std::uint64_t bodyLimit = 1024 * 1024;  // larger bodies get 413
  // The most one connection writes before the others on its thread get a
  // turn: a large answer is sent in pieces of this size, so that small
  // answers do not wait behind it whole.
  std::size_t writePiece = 64 * 1024;
  // The same for a body sent from its kernel copy (plain connections): the
  // kernel moves it without a copy through this thread, so a turn of the
  // same length carries more.
  std::size_t kernelCopyPiece = 256 * 1024;
  // Where notices about failed accepts go.
  std::function<void(std::string_view)> log;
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

struct ServerContext {
  ServerContext(const RouteTable& routes, boost::asio::any_io_executor workers, ServerOptions options)
      : routes(routes), workers(std::move(workers)), options(std::move(options)) {}

  const RouteTable& routes;
  boost::asio::any_io_executor workers;  // runs blocking handlers
  ServerOptions options;
  // Requests read and not yet answered, for a graceful stop.
  mutable std::atomic<int> inFlight{0};
  // Set when the server stops: connections close after their answer.
  mutable std::atomic<bool> stopping{false};
};

}  // namespace varnel
