/*
 * Runs one shared I/O context on a fixed number of threads until it is stopped.
 */
#include "net/io_threads.h"

#include <boost/asio/executor_work_guard.hpp>
#include <thread>
#include <vector>

namespace varnel {

IoThreads::IoThreads(unsigned threads)
    : threads_(threads == 0 ? 1 : threads), context_(static_cast<int>(threads == 0 ? 1 : threads)) {}

void IoThreads::run() {
  // Stays up while idle; ends when stopped.
  auto guard = boost::asio::make_work_guard(context_);
  std::vector<std::thread> others;
  // Counts from 1 because the caller's thread is one of them: with threads_ at 4, three are
  // started.
  for (unsigned i = 1; i < threads_; ++i) others.emplace_back([this] { context_.run(); });
  context_.run();
  for (auto& thread : others) thread.join();
}

}  // namespace varnel
