#include "reload/ticker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "reload/reload_timer.h"
#include "support/manual_clock.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;

using testing::ManualClock;

TEST(Ticker, FirstTickComesOneFullPeriodAfterCreation) {
  ManualClock clock;
  Ticker ticker(clock, 10s);
  clock.advance(9s);
  ASSERT_TRUE(ticker.wait());
  EXPECT_EQ(clock.sleeps, std::vector<Clock::duration>{10s});
  EXPECT_EQ(clock.elapsed(), 10s);
}

TEST(Ticker, ABusySpellOfSeveralPeriodsGivesOneTickThenTheGridAgain) {
  ManualClock clock;
  Ticker ticker(clock, 10s);
  ASSERT_TRUE(ticker.wait());  // t=10
  clock.advance(35s);          // a load that ran until t=45, past the ticks at 20, 30 and 40
  ASSERT_TRUE(ticker.wait());  // one tick was kept: no sleep
  EXPECT_EQ(clock.sleeps.size(), 1u);
  ASSERT_TRUE(ticker.wait());  // the others were dropped: next is 50, not 55
  EXPECT_EQ(clock.sleeps.back(), 50s);
}

TEST(Ticker, DoesNotDriftWhenEachLoadTakesTime) {
  ManualClock clock;
  Ticker ticker(clock, 10s);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(ticker.wait());
    clock.advance(3s);  // the load
  }
  EXPECT_EQ(clock.sleeps, (std::vector<Clock::duration>{10s, 20s, 30s, 40s, 50s}));
}

// A clock that lets three sleeps happen and then reports a stop.
class StoppingClock : public ManualClock {
 public:
  bool sleepUntil(time_point deadline, std::stop_token stop) override {
    ManualClock::sleepUntil(deadline, stop);
    return sleeps.size() < 3;
  }
};

TEST(Ticker, AHugePeriodNeitherOverflowsNorTicks) {
  StoppingClock clock;
  Ticker ticker(clock, Clock::duration::max());
  EXPECT_FALSE(ticker.wait());  // sleeps an hour at a time and never ticks
  EXPECT_EQ(clock.sleeps, (std::vector<Clock::duration>{1h, 2h, 3h}));
}

TEST(ReloadTimer, LoadsOnEveryTickUntilStopped) {
  SteadyClock clock;
  std::atomic<int> loads{0};
  {
    ReloadTimer task(clock, 20ms, [&] { ++loads; });
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (loads < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  }
  const int seen = loads;
  EXPECT_GE(seen, 3);
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(loads, seen);  // stopped with the task
}

}  // namespace
}  // namespace varnel
