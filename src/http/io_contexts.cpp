#include "http/io_contexts.h"

#include <thread>

namespace varnel {

IoContexts::IoContexts(unsigned count) {
  for (unsigned i = 0; i < (count == 0 ? 1 : count); ++i) {
    // One thread per context: tell Asio, so that it can skip its locking.
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
  }
}

boost::asio::io_context& IoContexts::next() { return *contexts_[turn_++ % contexts_.size()]; }

void IoContexts::run() {
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < contexts_.size(); ++i) {
    threads.emplace_back([context = contexts_[i].get()] {
      // Stays up while idle; ends when stopped.
      auto guard = boost::asio::make_work_guard(*context);
      context->run();
    });
  }
  {
    auto guard = boost::asio::make_work_guard(first());
    first().run();
  }
  for (auto& thread : threads) thread.join();
}

void IoContexts::stop() {
  for (auto& context : contexts_) context->stop();
}

}  // namespace varnel
