// What every connection of one server shares: the routes, the worker pool
// for blocking handlers, and the limits.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/bounds.h"
#include "base/log.h"
#include "server/answer_counters.h"
#include "limits/pinned_answers.h"
#include "limits/unfinished_request_budget.h"
#include "http/route_table.h"
#include "tls/tls_context.h"

namespace varnel {

struct ServerOptions {
  // The limits and sizes, as base/bounds.h explains them. Running
  // handlers has no time limit.
  std::chrono::steady_clock::duration requestTimeout = bounds::kRequestTime;
  std::chrono::steady_clock::duration writeTimeout = bounds::kWriteStallTime;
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
