#include "reload/reload_monitor.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "support/timer_thread.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;

class Lines {
 public:
  void add(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// An outage of several loads logs two lines, and the counts follow.
TEST(ReloadMonitor, LogsChangesOfStateOnly) {
  Lines lines;
  testing::TimerThread timers;
  ReloadMonitor monitor([&](std::string_view line) { lines.add(line); }, [] { return std::size_t{7}; },
                        timers.executor());
  const auto load = [&](const Status& status) {
    monitor.loadStarted();
    monitor.loadFinished(status);
  };
  load(Status());
  load(Status());
  EXPECT_TRUE(lines.all().empty());
  for (int i = 0; i < 3; ++i) load(Status::error("errore nella query: connection refused"));
  load(Status());
  load(Status());
  load(Status::error("again"));

  const auto logged = lines.all();
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0], "reload failed: errore nella query: connection refused");
  EXPECT_TRUE(logged[1].starts_with("reload ok: 7 sites, after 3 failed reloads in ")) << logged[1];
  EXPECT_EQ(logged[2], "reload failed: again");

  const auto stats = monitor.stats();
  EXPECT_EQ(stats.succeeded, 4u);
  EXPECT_EQ(stats.failed, 4u);
  EXPECT_TRUE(stats.lastSuccess.has_value());
  EXPECT_FALSE(stats.inProgress);
  timers.stop();
}

TEST(ReloadMonitor, ALongLoadIsToldOnceWhileItRuns) {
  Lines lines;
  testing::TimerThread timers;
  ReloadMonitor monitor([&](std::string_view line) { lines.add(line); }, [] { return std::size_t{1}; },
                        timers.executor(), 100ms);
  monitor.loadStarted();
  EXPECT_TRUE(monitor.stats().inProgress);
  std::this_thread::sleep_for(400ms);
  monitor.loadFinished(Status());
  monitor.loadStarted();  // a quick one says nothing
  monitor.loadFinished(Status());
  std::this_thread::sleep_for(150ms);
  timers.stop();
  EXPECT_EQ(lines.all(), std::vector<std::string>{"reload still running after 100ms"});
}

}  // namespace
}  // namespace varnel
