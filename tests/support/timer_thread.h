// An I/O context run by a thread of its own, for what sets timers in tests.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <thread>

namespace varnel::testing {

class TimerThread {
 public:
  TimerThread() : guard_(boost::asio::make_work_guard(context_)), thread_([this] { context_.run(); }) {}
  ~TimerThread() { stop(); }

  boost::asio::any_io_executor executor() { return context_.get_executor(); }

  // Ends the thread; call it before anything its timers refer to goes.
  void stop() {
    guard_.reset();
    context_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  boost::asio::io_context context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::thread thread_;
};

}  // namespace varnel::testing
