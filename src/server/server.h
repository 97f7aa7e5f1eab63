// The HTTP server: HTTP/1.1 on one address, plain or over TLS (see
// ServerOptions::tls), any number of connections at once, each request
// routed by its exact path.
//
// The server runs on the I/O context it is given, whose threads share the
// connections and run the handlers, which never block.
#pragma once

#include <cstdint>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "base/status.h"
#include "net/io_threads.h"
#include "http/route_table.h"
#include "server/server_context.h"

namespace varnel {

class Listener;

class HttpServer {
 public:
  HttpServer(IoThreads& contexts, const RouteTable& routes, ServerOptions options);
  ~HttpServer();

  // Binds `address` and starts accepting. The error's text says what failed,
  // e.g. "listen tcp :9001: bind: Address already in use".
  Status start(const std::string& address);

  // Stops accepting new connections; open connections finish the request
  // they are on and then close.
  void beginShutdown();

  // Requests read and not yet answered.
  int requestsInFlight() const;
  // Connections open now, TLS handshakes included.
  std::int64_t openConnections() const;

  boost::asio::ip::tcp::endpoint localEndpoint() const;

 private:
  IoThreads& contexts_;
  std::shared_ptr<const ServerContext> context_;
  std::shared_ptr<Listener> listener_;
};

}  // namespace varnel
