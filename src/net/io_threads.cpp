#include "net/io_threads.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <thread>

namespace varnel {

IoThreads::IoThreads(unsigned threads) {
  // A hint of 1: each context is run by one thread, so Asio keeps the
  // handlers that thread posts to itself in a queue without a lock.
  for (unsigned i = 0; i < (threads == 0 ? 1 : threads); ++i) {
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    // Asio makes a context's reactor (on Linux an epoll and two more
    // descriptors) for its first timer or socket. Made now, at start, as
    // the first of everything, not for the first connection a thread is
    // dealt, which may come past the open-file limit: there its failure
    // would end the process.
    boost::asio::steady_timer first(*contexts_.back());
  }
}

IoThreads::Executor IoThreads::nextExecutor() {
  return contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()]->get_executor();
}

void IoThreads::run() {
  // Each stays up while idle; all end when stopped.
  std::vector<boost::asio::executor_work_guard<Executor>> guards;
  for (auto& context : contexts_) guards.push_back(boost::asio::make_work_guard(*context));
  std::vector<std::thread> others;
  for (std::size_t i = 1; i < contexts_.size(); ++i) others.emplace_back([this, i] { contexts_[i]->run(); });
  contexts_.front()->run();
  for (auto& thread : others) thread.join();
}

void IoThreads::stop() {
  for (auto& context : contexts_) context->stop();
}

}  // namespace varnel
