// The I/O threads: one context for each, run by that thread alone. A
// connection (and every other user with state of its own: the listener,
// the stop sequence) is given a thread's context in turn and stays on it
// for its life, so its handlers run one at a time, in order, with no
// strand, and nothing of a request moves between threads on its way, as in
// nginx's workers.
//
// This was once one context run by every thread, with a strand for each
// connection, so that a thread that got less CPU held up none of its
// connections. That mattered while the server shared its cores with the
// load; measured with the server on cores of its own, the shared queue and
// the threads it woke for work that another took cost more than the tail it
// saved (bench/README.md).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <atomic>
#include <memory>
#include <vector>

#include "net/io_clock.h"

namespace varnel {

class IoThreads {
 public:
  // Whatever runs on one of these runs on its context's one thread.
  using Executor = boost::asio::io_context::executor_type;
  // A connection's socket and timer carry the executor in their type, so
  // that no operation goes through a type-erased one.
  using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;
  using Timer = BasicIoTimer<Executor>;

  explicit IoThreads(unsigned threads);

  // The first thread's context.
  boost::asio::io_context& context() { return *contexts_.front(); }
  // How many threads there are, and the executor of the i-th (i < size()).
  std::size_t size() const { return contexts_.size(); }
  Executor executor(std::size_t i) { return contexts_[i]->get_executor(); }
  // The next thread's context in turn, for one connection or one other
  // user. Thread-safe.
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
