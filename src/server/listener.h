// Accepts connections and starts a session for each. A failed accept (too
// many open files, say) is logged and retried after a pause that starts at
// 5 ms and doubles up to 1 s; serving goes on. At the open-file limit, the
// connections waiting to be accepted are closed at once, through one
// descriptor held in reserve for that, instead of waiting for the pause.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "base/bounds.h"
#include "base/rate_limit.h"
#include "base/status.h"
#include "net/io_clock.h"
#include "net/io_threads.h"
#include "server/server_context.h"

namespace varnel {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(IoThreads& contexts, std::shared_ptr<const ServerContext> context);

  // Binds and listens on `address` (the listen setting's text).
  Status open(const std::string& address);
  void run();
  void stop();
  boost::asio::ip::tcp::endpoint localEndpoint() const;

 private:
  void accept();
  void onAccept(boost::beast::error_code ec, IoThreads::Socket socket);
  // Frees the reserve, closes every connection waiting to be accepted, and
  // takes the reserve again; how many were closed.
  int closeWaitingConnections();
  // Takes the reserve if it is not held. Another thread may take the
  // descriptor that closeWaitingConnections freed before it is taken back;
  // without this the reserve would be gone for good from then on.
  void holdReserve();

  IoThreads& contexts_;
  std::shared_ptr<const ServerContext> context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  IoTimer retry_;
  boost::asio::ip::tcp::socket reserve_;  // holds one descriptor for closeWaitingConnections
  std::chrono::nanoseconds retryDelay_{0};
  // A flood at the open-file limit fails many accepts a second: one line of
  // each kind per period, with the count since the last.
  RateLimit acceptErrorLines_{bounds::kRepeatedLineEvery};
  RateLimit closedLines_{bounds::kRepeatedLineEvery};
  std::string address_;
};

}  // namespace varnel
