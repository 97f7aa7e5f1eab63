/*
 * Opens a listening socket and then keeps one operation outstanding at a time: an asynchronous
 * accept or, after a failure, the wait before the next one. An accepted connection goes to a TLS
 * handshake or straight to a session, and the next accept starts. Completions and stop() go
 * through the acceptor's executor, where the retry state is used without a lock. The handlers
 * share ownership of the listener, so a shared_ptr must hold it before run() or stop() is called.
 */
#include "server/listener.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "base/bounds.h"
#include "base/contract_texts.h"
#include "base/duration.h"
#include "net/asio.h"
#include "net/listen_address.h"
#include "server/session.h"
#include "server/tls_handshake.h"

namespace varnel {

Listener::Listener(IoThreads& contexts, std::shared_ptr<const ServerContext> context)
    : contexts_(contexts),
      context_(std::move(context)),
      acceptor_(contexts.nextExecutor()),
      retry_(acceptor_.get_executor()),
      reserve_(acceptor_.get_executor()) {}

Status Listener::open(const std::string& address) {
  address_ = address;
  const std::string prefix = "listen tcp " + address + ": ";
  auto resolved = resolveListenAddress(address);
  if (!resolved) return Status::error(prefix + resolved.error().message());

  boost::system::error_code ec;
  // Returns the name of the step that failed, with the reason left in `ec`, or null on success. A
  // port already in use thus gives "bind" followed by the system's message. A failed option does
  // not end the attempt: the next step overwrites `ec`.
  const auto bindAndListen = [&](const tcp::endpoint& endpoint, bool dualStack) -> const char* {
    acceptor_.open(endpoint.protocol(), ec);
    if (ec) return "socket";
    if (dualStack) acceptor_.set_option(asio::ip::v6_only(false), ec);
#ifndef _WIN32
    // Lets a restarted service bind while old connections linger in TIME_WAIT.
    acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
#endif
    acceptor_.bind(endpoint, ec);
    if (ec) return "bind";
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return "listen";
    return nullptr;
  };

  const char* failedStep = bindAndListen(resolved->endpoint, resolved->everyInterface);
  // Only a failure to create the socket leads to the IPv4 attempt. A failed bind or listen, such
  // as on a taken port, is reported as it is.
  if (failedStep != nullptr && resolved->everyInterface && std::string_view(failedStep) == "socket") {
    // No IPv6 on this system: every IPv4 interface instead.
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    failedStep = bindAndListen(tcp::endpoint(asio::ip::address_v4::any(),
                                             resolved->endpoint.port()), false);
  }
  if (failedStep != nullptr) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    return Status::error(prefix + failedStep + ": " + ec.message());
  }
  // Accepts made to close a connection at once must not wait for one.
  boost::system::error_code ignored;
  acceptor_.non_blocking(true, ignored);
  holdReserve();
  return Status();
}

// After listening on port 0 this tells the port the system chose. On an error it returns a default
// endpoint instead of throwing.
tcp::endpoint Listener::localEndpoint() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec);
}

void Listener::run() { accept(); }

void Listener::stop() {
  // Closing the acceptor makes a pending accept complete with operation_aborted, and cancelling
  // the timer does the same for a pending retry. Neither handler starts anything new, so their
  // references to the listener go.
  asio::dispatch(acceptor_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->retry_.cancel();
    self->acceptor_.close(ignored);
  });
}

int Listener::closeWaitingConnections() {
  boost::system::error_code ignored;
  reserve_.close(ignored);
  int closed = 0;
  // The freed descriptor serves one connection after another, since each is closed before the next
  // accept. The loop ends when the queue is empty, when another thread has taken the descriptor,
  // or at the bound, which limits how long this I/O thread is held.
  for (; closed < bounds::kClosedPerAcceptFailure; ++closed) {
    boost::system::error_code ec;
    tcp::socket waiting(acceptor_.get_executor());
    acceptor_.accept(waiting, ec);
    if (ec) break;
    waiting.close(ignored);
  }
  holdReserve();
  return closed;
}

void Listener::holdReserve() {
  if (reserve_.is_open()) return;
  boost::system::error_code ignored;
  // An unbound, unconnected socket is enough to occupy a descriptor. If opening it fails, it stays
  // closed and the next accept() tries again.
  reserve_.open(tcp::v4(), ignored);
}

void Listener::accept() {
  holdReserve();
  acceptor_.async_accept(contexts_.nextExecutor(),
                         [self = shared_from_this()](boost::beast::error_code ec, IoThreads::Socket socket) {
                           self->onAccept(ec, std::move(socket));
                         });
}

void Listener::onAccept(boost::beast::error_code ec, IoThreads::Socket socket) {
  // The second test covers a retry whose timer had already fired when stop() closed the acceptor:
  // its accept fails with another error, which must not start a new round of retries.
  if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
  if (ec) {
    // With a first pause of 5 ms and a last of 1 s, failures in a row wait 5, 10, 20 and so on up
    // to 640 ms; the next doubling, 1280 ms, is cut to 1 s. A successful accept sets the delay to
    // zero, so the next failure starts at 5 ms again.
    retryDelay_ = retryDelay_ == std::chrono::nanoseconds(0) ? std::chrono::nanoseconds(bounds::kFirstAcceptRetry)
                                                             : retryDelay_ * 2;
    if (retryDelay_ > bounds::kLastAcceptRetry) retryDelay_ = bounds::kLastAcceptRetry;
    if (const auto count = acceptErrorLines_.count(1); count && context_->options.log) {
      std::string line = std::string(texts::kAcceptError) + "accept tcp " + address_ + ": " + ec.message() +
                         "; retrying in " + formatDuration(retryDelay_);
      if (*count > 1) line += " (" + std::to_string(*count) + " failed accepts since the last line)";
      context_->options.log(Priority::kError, line);
    }
    if (ec == asio::error::no_descriptors) {
      // Left in the queue, they would wait for a place for many seconds;
      // closed, their clients know at once and try again.
      const int closed = closeWaitingConnections();
      if (closed > 0) {
        if (const auto count = closedLines_.count(static_cast<std::uint64_t>(closed)); count && context_->options.log) {
          context_->options.log(Priority::kWarning, std::string(texts::kConnectionsClosed) + std::to_string(*count) +
                                " connections waiting past the open-file limit");
        }
      }
    }
    retry_.expires_after(retryDelay_);
    retry_.async_wait([self = shared_from_this()](boost::beast::error_code waitError) {
      if (!waitError) self->accept();
    });
    return;
  }
  retryDelay_ = std::chrono::nanoseconds(0);
  // Answers go out whole in one write; waiting to fill a segment only adds latency.
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
#ifdef VARNEL_HAVE_TLS
  if (context_->options.tls) {
    // The TLS context is fetched per connection, so a reloaded certificate applies from the next
    // accept on.
    std::make_shared<TlsHandshake>(std::move(socket), context_->options.tls->current(), context_,
                                   OpenConnection(context_->connections))
        ->run();
    // Returns here because the socket has been moved into the handshake and must not reach the
    // plain session below.
    return accept();
  }
#endif
  std::make_shared<Session>(std::move(socket), context_, OpenConnection(context_->connections))->run();
  accept();
}

}  // namespace varnel
