// A graceful stop on SIGINT or SIGTERM (Ctrl+C, or the console closing, on
// Windows): no new connections, the requests in flight finish for at most a
// grace period, and then the I/O contexts stop.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <functional>

#include "base/bounds.h"
#include "net/io_clock.h"
#include "server/server.h"

namespace varnel {

class Shutdown {
 public:
  // `onStop` runs on an I/O thread when the stop begins.
  Shutdown(IoThreads& contexts, HttpServer& server, std::function<void()> onStop,
           IoClock::duration grace = bounds::kStopGrace);

 private:
  void begin();
  void waitForRequests();

  IoThreads& contexts_;
  HttpServer& server_;
  std::function<void()> onStop_;
  IoThreads::Executor executor_;  // one I/O thread's: signals, the console and the poll run there in turn
  boost::asio::signal_set signals_;
  IoTimer poll_;
  IoClock::time_point deadline_;
  IoClock::duration grace_;
  bool begun_ = false;
};

}  // namespace varnel
