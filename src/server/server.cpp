/*
 * Ties a listener, made at start, to one context whose atomics carry the stop flag and the counts
 * between this class and the sessions.
 */
#include "server/server.h"

#include "server/listener.h"

namespace varnel {

HttpServer::HttpServer(IoThreads& contexts, const RouteTable& routes, ServerOptions options)
    : contexts_(contexts), context_(std::make_shared<const ServerContext>(routes, std::move(options))) {}

HttpServer::~HttpServer() = default;

Status HttpServer::start(const std::string& address) {
  listener_ = std::make_shared<Listener>(contexts_, context_);
  if (Status status = listener_->open(address); !status.ok()) return status;
  listener_->run();
  return Status();
}

void HttpServer::beginShutdown() {
  // Sessions read this when they build an answer's head, so one already being written may keep its
  // connection for another request.
  context_->stopping = true;
  if (listener_) listener_->stop();
}

int HttpServer::requestsInFlight() const { return context_->inFlight; }

std::int64_t HttpServer::openConnections() const { return context_->connections.load(std::memory_order_relaxed); }

boost::asio::ip::tcp::endpoint HttpServer::localEndpoint() const {
  // Before start() there is no listener, and the port reads 0.
  return listener_ ? listener_->localEndpoint() : boost::asio::ip::tcp::endpoint();
}

}  // namespace varnel
