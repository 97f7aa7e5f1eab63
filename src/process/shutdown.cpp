/*
 * Runs the stop as one sequence on a strand: the server is told first, then `onStop` runs, and a
 * poll repeats until no request is in flight or the deadline has passed, when the contexts stop.
 */
#include "process/shutdown.h"

#include <boost/asio/post.hpp>
#include <csignal>

#include "base/platform.h"

namespace varnel {

Shutdown::Shutdown(IoThreads& contexts, HttpServer& server, std::function<void()> onStop,
                   IoClock::duration grace)
    : contexts_(contexts), server_(server), onStop_(std::move(onStop)),
      strand_(contexts.newStrand()), signals_(strand_, SIGINT, SIGTERM), poll_(strand_),
      grace_(grace) {
  signals_.async_wait([this](const boost::system::error_code& ec, int) {
    if (!ec) begin();
  });
  platform::onConsoleClose([this] { boost::asio::post(strand_, [this] { begin(); }); });
}

void Shutdown::begin() {
  // A signal and the console's close can both lead here; the second must not move the deadline.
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
