#include "reload/reload_monitor.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/held_io_clock.h"
#include "support/logged_lines.h"
#include "support/timer_thread.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;


// An outage of several loads logs two lines, and the counts follow.
TEST(ReloadMonitor, LogsChangesOfStateOnly) {
  testing::HeldIoClock clock;
  testing::LoggedLines lines;
  testing::TimerThread timers;
  ReloadMonitor monitor(lines.sink(), [] { return std::size_t{7}; },
                        timers.executor());
  const auto load = [&](const Status& status) {
    monitor.loadStarted();
    clock.advance(250ms);
    monitor.loadFinished(status);
    clock.advance(30s);  // to the next load
  };
  load(Status());
  load(Status());
  EXPECT_TRUE(lines.journal().empty());
  for (int i = 0; i < 3; ++i) load(Status::error("errore nella query: connection refused"));
  load(Status());
  load(Status());
  load(Status::error("again"));

  const auto logged = lines.journal();
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0], "<3>reload failed: errore nella query: connection refused");
  // From the first failed load's start to the end of the load that succeeds.
  EXPECT_EQ(logged[1], "<6>reload ok: 7 sites, after 3 failed reloads in 1m31s");
  EXPECT_EQ(logged[2], "<3>reload failed: again");

  const auto stats = monitor.stats();
  EXPECT_EQ(stats.succeeded, 4u);
  EXPECT_EQ(stats.failed, 4u);
  EXPECT_TRUE(stats.lastSuccess.has_value());
  EXPECT_EQ(stats.lastDuration, 250ms);
  EXPECT_FALSE(stats.inProgress);
  timers.stop();
}

TEST(ReloadMonitor, ALongLoadIsToldOnceWhileItRuns) {
  testing::HeldIoClock clock;
  testing::LoggedLines lines;
  testing::TimerThread timers;
  ReloadMonitor monitor(lines.sink(), [] { return std::size_t{1}; },
                        timers.executor(), 1min);
  monitor.loadStarted();
  EXPECT_TRUE(monitor.stats().inProgress);
  clock.advance(1min - 1ms);
  testing::runDueTimers(timers.executor());
  EXPECT_TRUE(lines.journal().empty());
  clock.advance(1ms);
  testing::runDueTimers(timers.executor());
  EXPECT_EQ(lines.journal(), std::vector<std::string>{"<6>reload still running after 1m0s"});
  clock.advance(10min);  // told once, however long it runs
  testing::runDueTimers(timers.executor());
  monitor.loadFinished(Status());
  monitor.loadStarted();  // a quick one says nothing, even once its time has passed
  clock.advance(30s);
  monitor.loadFinished(Status());
  clock.advance(1min);
  testing::runDueTimers(timers.executor());
  timers.stop();
  EXPECT_EQ(lines.journal(), std::vector<std::string>{"<6>reload still running after 1m0s"});
}

}  // namespace
}  // namespace varnel
