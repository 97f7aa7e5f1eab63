// A set of I/O contexts, one thread each. Connections are spread over them
// and stay on theirs, so a connection's handlers never run at the same time
// and need no strand, and no context is shared between threads.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <vector>

namespace varnel {

class IoContexts {
 public:
  explicit IoContexts(unsigned count);

  // The context of the listener and other process-wide work.
  boost::asio::io_context& first() { return *contexts_.front(); }
  // The next context in turn, for a new connection. Thread-safe.
  boost::asio::io_context& next();

  // Runs every context, the first on the calling thread, until all stop.
  void run();
  // Stops every context. Thread-safe.
  void stop();

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::atomic<unsigned> turn_{0};
};

}  // namespace varnel
