// The I/O threads: one context that every I/O thread runs, so that
// whichever thread is free takes the next piece of work and no thread
// holds up connections that another could serve. Each connection keeps its
// handlers in order, one at a time, through a strand of its own, as
// Boost.Beast's examples do; so does each other user of the context that
// has state of its own (the listener, the stop sequence).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>

#include "net/io_clock.h"

namespace varnel {

class IoThreads {
 public:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
  // A connection's socket and timer carry its strand in their type, so that
  // no operation goes through a type-erased executor.
  using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Strand>;
  using Timer = BasicIoTimer<Strand>;

  explicit IoThreads(unsigned threads);

  // The context every I/O thread runs.
  boost::asio::io_context& context() { return context_; }
  // A new strand on it, for one connection or one other user. Thread-safe.
  Strand newStrand() { return boost::asio::make_strand(context_); }

  // Runs the context on the calling thread and the other I/O threads until stop().
  void run();
  // Stops every thread. Thread-safe.
  void stop() { context_.stop(); }

 private:
  const unsigned threads_;
  boost::asio::io_context context_;
};

}  // namespace varnel
