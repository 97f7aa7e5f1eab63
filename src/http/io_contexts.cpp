#include "http/io_contexts.h"

#include <boost/asio/executor_work_guard.hpp>
#include <thread>

namespace varnel {

IoContexts::IoContexts(unsigned threads) {
  // A concurrency hint of 1: each context is run by one thread only.
  for (unsigned i = 0; i < (threads == 0 ? 1 : threads); ++i) {
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
  }
}

IoContexts::Executor IoContexts::nextExecutor() {
  return contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()]->get_executor();
}

void IoContexts::run() {
  // Each stays up while idle; all end when stopped.
  std::vector<boost::asio::executor_work_guard<Executor>> guards;
  for (auto& context : contexts_) guards.push_back(boost::asio::make_work_guard(*context));
  std::vector<std::thread> others;
  for (std::size_t i = 1; i < contexts_.size(); ++i) others.emplace_back([this, i] { contexts_[i]->run(); });
  contexts_.front()->run();
  for (auto& thread : others) thread.join();
}

void IoContexts::stop() {
  for (auto& context : contexts_) context->stop();
}

}  // namespace varnel
