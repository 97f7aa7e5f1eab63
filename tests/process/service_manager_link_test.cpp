// The watchdog's pings prove that every I/O thread turns, not only the one
// whose timer sends them: a connection lives on one thread, and a wedged
// thread leaves its connections unserved. So do the workers that polls wait
// for, whose wedge leaves every poll of a new version unanswered.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <algorithm>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/io_threads.h"
#include "process/service_manager.h"
#include "support/held_io_clock.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;

class Told {
 public:
  void operator()(const char* state) {
    const std::lock_guard lock(mutex_);
    states_.emplace_back(state);
  }
  std::size_t count(const std::string& state) {
    const std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(states_.begin(), states_.end(), state));
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> states_;
};

// Waits until every handler already posted to the thread has run.
void drain(IoThreads::Executor executor) {
  std::promise<void> done;
  boost::asio::post(executor, [&] { done.set_value(); });
  done.get_future().wait();
}

TEST(ServiceManagerLink, PingsOnlyWhileEveryIoThreadRunsItsHandlers) {
  constexpr auto kPeriod = 40s;
  testing::HeldIoClock clock;
  IoThreads threads(3);
  Told told;
  ServiceManagerLink link(threads, kPeriod, [&](const char* state) { told(state); });
  link.ready();
  std::thread io([&] { threads.run(); });
  // A quarter of the period on, with every beat already posted run (or stuck
  // behind a wedge) first.
  const auto check = [&](std::initializer_list<std::size_t> turning) {
    for (const std::size_t i : turning) drain(threads.executor(i));
    clock.advance(kPeriod / 4);
    testing::runDueTimers(threads.context().get_executor());
  };

  EXPECT_EQ(told.count("READY=1"), 1u);
  EXPECT_EQ(told.count("WATCHDOG=1"), 1u);
  for (int i = 0; i < 3; ++i) check({0, 1, 2});
  EXPECT_EQ(told.count("WATCHDOG=1"), 4u) << "a ping at each quarter while every thread turns";

  // The last thread runs one handler that does not end.
  std::promise<void> release, wedged;
  boost::asio::post(threads.executor(2), [&] {
    wedged.set_value();
    release.get_future().wait();
  });
  wedged.get_future().wait();
  check({0, 1});  // answers the beats it ran before it wedged
  const std::size_t before = told.count("WATCHDOG=1");
  for (int i = 0; i < 8; ++i) check({0, 1});
  EXPECT_EQ(told.count("WATCHDOG=1"), before) << "two periods without a ping: systemd restarts the process";

  release.set_value();
  check({0, 1, 2});
  EXPECT_EQ(told.count("WATCHDOG=1"), before + 1) << "pings again once the thread turns";

  link.stopping();
  EXPECT_EQ(told.count("STOPPING=1"), 1u);
  threads.stop();
  io.join();
}

// A worker that makes documents, wedged in one job while every I/O thread
// turns, stops the pings too; one that only takes its time between beats
// does not.
TEST(ServiceManagerLink, PingsOnlyWhileEveryWatchedWorkerRunsItsJobs) {
  constexpr auto kPeriod = 40s;
  testing::HeldIoClock clock;
  IoThreads threads(2);
  boost::asio::thread_pool worker(1);
  const auto post = [&worker](std::function<void()> job) { boost::asio::post(worker, std::move(job)); };
  Told told;
  ServiceManagerLink link(threads, kPeriod, [&](const char* state) { told(state); }, {post});
  link.ready();
  std::thread io([&] { threads.run(); });
  const auto drainWorker = [&] {
    std::promise<void> done;
    post([&] { done.set_value(); });
    done.get_future().wait();
  };
  const auto check = [&](bool workerTurns) {
    for (std::size_t i = 0; i < threads.size(); ++i) drain(threads.executor(i));
    if (workerTurns) drainWorker();
    clock.advance(kPeriod / 4);
    testing::runDueTimers(threads.context().get_executor());
  };

  for (int i = 0; i < 3; ++i) check(true);
  EXPECT_EQ(told.count("WATCHDOG=1"), 4u);

  // Long jobs, one after another, each shorter than a check's quarter.
  for (int i = 0; i < 3; ++i) {
    post([] { std::this_thread::sleep_for(5ms); });
    check(true);
  }
  EXPECT_EQ(told.count("WATCHDOG=1"), 7u) << "a busy worker that gets to its beats is no wedge";

  std::promise<void> release, wedged;
  post([&] {
    wedged.set_value();
    release.get_future().wait();
  });
  wedged.get_future().wait();
  check(false);
  const std::size_t before = told.count("WATCHDOG=1");
  for (int i = 0; i < 8; ++i) check(false);
  EXPECT_EQ(told.count("WATCHDOG=1"), before) << "the I/O threads turn, but polls wait for the wedged worker";

  release.set_value();
  check(true);
  EXPECT_EQ(told.count("WATCHDOG=1"), before + 1) << "pings again once the worker turns";

  threads.stop();
  io.join();
  worker.join();
}

}  // namespace
}  // namespace varnel
