// The I/O threads: one context for each, each run by its thread alone. A
// connection (and any other user with state of its own: the listener, the
// stop sequence) is given a thread's context in turn and stays on it, so its
// handlers run one at a time, in order, without a lock or a strand, and
// nothing moves between threads on the way.
//
// This was once one context run by every thread, with a strand per
// connection, so that a thread that got less CPU held up no connection: a
// large answer was copied through the thread, and one slow thread made the
// tail. Large bodies now go from their kernel copy (see SharedEntity), and
// that tail is gone; the shared context's queue and hand-offs between
// threads cost throughput on small answers (bench/README.md).
#pragma once

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

namespace varnel {

class IoContexts {
 public:
  // Everything run on one of these runs on its context's one thread.
  using Executor = boost::asio::io_context::executor_type;
  // A connection's socket and timer carry their executor in their type, so
  // that no operation goes through a type-erased one.
  using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;
  using Timer = boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                                  boost::asio::wait_traits<std::chrono::steady_clock>, Executor>;

  explicit IoContexts(unsigned threads);

  // The first thread's context.
  boost::asio::io_context& context() { return *contexts_.front(); }
  // The next thread's context in turn, for one connection or one other user.
  // Thread-safe.
  Executor nextExecutor();

  // Runs the first context on the calling thread and each other one on a
  // thread of its own, until stop().
  void run();
  // Stops every thread. Thread-safe.
  void stop();

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::atomic<unsigned> next_{0};
};

}  // namespace varnel
