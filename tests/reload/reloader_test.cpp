// Loads asked for by many callers at once. Meant to run under
// ThreadSanitizer as well.
#include "reload/reloader.h"
#include "reload/coalesced_reload.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace varnel {
namespace {

using namespace std::chrono_literals;

// A load that holds until released, and counts how many run at once.
class HeldLoads {
 public:
  Status load() {
    const int now = ++running_;
    int seen = mostAtOnce_.load();
    while (now > seen && !mostAtOnce_.compare_exchange_weak(seen, now)) {
    }
    std::unique_lock lock(mutex_);
    const int number = ++started_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ >= number; });
    --running_;
    return Status::error("load " + std::to_string(number));
  }
  void waitForStarted(int count) {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, 10s, [&] { return started_ >= count; }));
  }
  void release(int upTo) {
    std::lock_guard lock(mutex_);
    released_ = upTo;
    changed_.notify_all();
  }
  int started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  int mostAtOnce() const { return mostAtOnce_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int started_ = 0;
  int released_ = 0;
  std::atomic<int> running_{0};
  std::atomic<int> mostAtOnce_{0};
};

TEST(Reloader, CallersDuringALoadShareTheNextOneAndLoadsNeverOverlap) {
  HeldLoads loads;
  Reloader reloader([&] { return loads.load(); });

  std::promise<std::string> first;
  (void)reloader.request([&](const Status& s) { first.set_value(s.message()); });
  loads.waitForStarted(1);

  // Eight callers while the first load is held: they wait for the next load, all of them.
  std::vector<std::promise<std::string>> later(8);
  std::vector<std::thread> callers;
  for (auto& promise : later) {
    callers.emplace_back([&reloader, &promise] {
      (void)reloader.request([&promise](const Status& s) { promise.set_value(s.message()); });
    });
  }
  for (auto& caller : callers) caller.join();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(loads.started(), 1);  // nothing starts beside a running load

  loads.release(1);
  EXPECT_EQ(first.get_future().get(), "load 1");
  loads.waitForStarted(2);
  loads.release(2);
  for (auto& promise : later) EXPECT_EQ(promise.get_future().get(), "load 2");

  // A caller after that gets a load of its own, which it waits for.
  std::thread releaser([&] {
    loads.waitForStarted(3);
    loads.release(3);
  });
  EXPECT_EQ(reloader.loadAndWait().message(), "load 3");
  releaser.join();
  EXPECT_EQ(loads.started(), 3);
  EXPECT_EQ(loads.mostAtOnce(), 1);
}

// The idle work runs while no load is asked for, on the same thread: never
// beside a load, and a load asked for meanwhile runs once it is done.
TEST(Reloader, IdleWorkRunsBetweenLoadsAndNeverBesideOne) {
  std::atomic<int> running{0}, overlaps{0}, idleRuns{0};
  const auto alone = [&](auto work) {
    if (++running > 1) ++overlaps;
    work();
    --running;
  };
  Reloader reloader([&] { Status s; alone([&] { std::this_thread::sleep_for(2ms); }); return s; }, nullptr,
                    Reloader::Idle{[&] { alone([&] { std::this_thread::sleep_for(3ms); ++idleRuns; }); }, 1ms});
  for (int i = 0; i < 50; ++i) {
    EXPECT_TRUE(reloader.loadAndWait().ok());
    const int seen = idleRuns;
    // Between two loads asked for back to back, the idle work has its turns.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (idleRuns == seen && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_GT(idleRuns.load(), seen) << "no idle work after load " << i;
  }
  reloader.stop();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GE(idleRuns.load(), 50);
}

// Signals in a storm: one request waits for them, whoever sends how many,
// and a refresh with a limit still finds its place.
TEST(CoalescedReload, AsksWhileOneWaitsAreServedByIt) {
  HeldLoads loads;
  Reloader reloader([&] { return loads.load(); });
  CoalescedReload signals(reloader);
  EXPECT_TRUE(signals.ask());
  loads.waitForStarted(1);  // that load runs: the next ask waits for the one after

  std::vector<std::thread> senders;
  std::atomic<int> asked{0};
  for (int i = 0; i < 8; ++i) {
    senders.emplace_back([&] {
      for (int j = 0; j < 10; ++j) asked += signals.ask() ? 1 : 0;
    });
  }
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(reloader.waiting(), 1u);
  const auto refresh = reloader.request([](const Status&) {}, 2);
  EXPECT_TRUE(refresh);
  EXPECT_EQ(reloader.waiting(), 2u);

  // Once the load it waited for has started, an ask is owed a load of its own.
  loads.release(1);
  loads.waitForStarted(2);
  EXPECT_TRUE(signals.ask());
  EXPECT_FALSE(signals.ask());
  loads.release(3);
  loads.waitForStarted(3);
  reloader.stop();
}

}  // namespace
}  // namespace varnel
