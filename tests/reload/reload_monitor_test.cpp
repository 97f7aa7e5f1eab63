#include "reload/reload_monitor.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/logged_lines.h"
#include "support/timer_thread.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;


// An outage of several loads logs two lines, and the counts follow.
TEST(ReloadMonitor, LogsChangesOfStateOnly) {
  testing::LoggedLines lines;
  testing::TimerThread timers;
  ReloadMonitor monitor(lines.sink(), [] { return std::size_t{7}; },
                        timers.executor());
  const auto load = [&](const Status& status) {
    monitor.loadStarted();
    monitor.loadFinished(status);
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
  EXPECT_TRUE(logged[1].starts_with("<6>reload ok: 7 sites, after 3 failed reloads in ")) << logged[1];
  EXPECT_EQ(logged[2], "<3>reload failed: again");

  const auto stats = monitor.stats();
  EXPECT_EQ(stats.succeeded, 4u);
  EXPECT_EQ(stats.failed, 4u);
  EXPECT_TRUE(stats.lastSuccess.has_value());
  EXPECT_FALSE(stats.inProgress);
  timers.stop();
}

TEST(ReloadMonitor, ALongLoadIsToldOnceWhileItRuns) {
  testing::LoggedLines lines;
  testing::TimerThread timers;
  ReloadMonitor monitor(lines.sink(), [] { return std::size_t{1}; },
                        timers.executor(), 100ms);
  monitor.loadStarted();
  EXPECT_TRUE(monitor.stats().inProgress);
  std::this_thread::sleep_for(400ms);
  monitor.loadFinished(Status());
  monitor.loadStarted();  // a quick one says nothing
  monitor.loadFinished(Status());
  std::this_thread::sleep_for(150ms);
  timers.stop();
  EXPECT_EQ(lines.journal(), std::vector<std::string>{"<6>reload still running after 100ms"});
}

}  // namespace
}  // namespace varnel
