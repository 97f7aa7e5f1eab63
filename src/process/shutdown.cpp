/*
 * The first stop signal or console close begins the stop; the I/O threads are then stopped once no
 * request is in flight or the grace has run out, whichever comes first.
 */
#include "process/shutdown.h"

#include <boost/asio/post.hpp>
#include <csignal>

#include "base/platform.h"

namespace varnel {

Shutdown::Shutdown(IoThreads& contexts, HttpServer& server, std::function<void()> onStop,
                   IoClock::duration grace)
    : contexts_(contexts), server_(server), onStop_(std::move(onStop)),
      executor_(contexts.nextExecutor()), signals_(executor_, SIGINT, SIGTERM), poll_(executor_),
      grace_(grace) {
  signals_.async_wait([this](const boost::system::error_code& ec, int) {
    if (!ec) begin();
  });
  // Posted, so that begin() runs on the same executor as the signal handler.
  platform::onConsoleClose([this] { boost::asio::post(executor_, [this] { begin(); }); });
}

void Shutdown::begin() {
  // A second call must not push the deadline further out.
  if (begun_) return;
  begun_ = true;
  deadline_ = IoClock::now() + grace_;
  server_.beginShutdown();
  if (onStop_) onStop_();
  waitForRequests();
}

void Shutdown::waitForRequests() {
  if (server_.requestsInFlight() == 0 || IoClock::now() >= deadline_) {
    contexts_.stop();
    return;
  }
  poll_.expires_after(std::chrono::milliseconds(20));
  poll_.async_wait([this](const boost::system::error_code&) { waitForRequests(); });
}

}  // namespace varnel
