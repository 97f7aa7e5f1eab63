// The list follows the view at the configured interval, and on SIGHUP, and
// keeps the last good list while the database is away.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "support/eventually.h"
#include "support/service_fixture.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;

using Refresh = testing::ServiceFixture;

TEST_F(Refresh, TheDocumentFollowsTheViewAndSurvivesAnOutage) {
  db_.exec("INSERT INTO domains(d_name, d_tls) VALUES ('first.example', 0)");
  ASSERT_TRUE(startService({{"VARNEL_INTERVAL", "1s"}, {"VARNEL_KEY", "k"}}));
  ASSERT_TRUE(routes("first.example"));

  // A new row shows within about a period.
  db_.exec("INSERT INTO domains(d_name, d_tls) VALUES ('second.example', 1)");
  EXPECT_TRUE(testing::eventually([&] { return routes("second.example"); }, 2500ms, 50ms));

  // Several periods without the database: every poll still has the last good list.
  db_.stop();
  db_.exec("DELETE FROM domains WHERE d_name = 'first.example'");
  for (int i = 0; i < 7; ++i) {
    std::this_thread::sleep_for(500ms);
    const std::string doc = document();
    ASSERT_TRUE(testing::routesIn(doc, "first.example") && testing::routesIn(doc, "second.example")) << doc;
  }
  // The outage is told once, however many reloads fail in it.
  const std::string log = service_->stderrAfterStart();
  EXPECT_NE(log.find(" reload failed: errore nella query: "), std::string::npos) << log;
  EXPECT_EQ(log.find('\n'), log.size() - 1) << log;

  // The first load after the outage brings the list back in step.
  ASSERT_TRUE(db_.start());
  EXPECT_TRUE(testing::eventually([&] { return !routes("first.example"); }, 5s, 50ms));
  EXPECT_TRUE(routes("second.example"));
  EXPECT_TRUE(service_->running());
}

// SIGHUP reloads at once, whatever the interval, says who asked, and the
// service goes on serving.
TEST_F(Refresh, HangupReloadsAndServingGoesOn) {
  db_.exec("INSERT INTO domains(d_name, d_tls) VALUES ('first.example', 0)");
  ASSERT_TRUE(startService({{"VARNEL_INTERVAL", "1h"}}));
  ASSERT_TRUE(routes("first.example"));
  db_.exec("INSERT INTO domains(d_name, d_tls) VALUES ('second.example', 0)");
  for (int i = 0; i < 2; ++i) service_->signal(SIGHUP);
  EXPECT_TRUE(testing::eventually([&] { return routes("second.example"); }));
  EXPECT_TRUE(service_->running());
  EXPECT_NE(service_->stderrText().find(" reload: asked by SIGHUP\n"), std::string::npos) << service_->stderrText();
}

// Signals coalesce: a storm of them during a slow load owes one load, and
// takes no place from an operator's refresh.
TEST_F(Refresh, AStormOfHangupsLocksNoRefreshOut) {
  ASSERT_TRUE(db_.start({"--query-delay-ms", "1500"}));
  ASSERT_TRUE(startService({{"VARNEL_INTERVAL", "1h"}, {"VARNEL_KEY", "k"}}));
  for (int i = 0; i < 80; ++i) {
    service_->signal(SIGHUP);
    std::this_thread::sleep_for(3ms);
  }
  const auto refreshed = testing::exchange(
      port_, "GET /api/refresh HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->status(), 200) << refreshed->body;
  EXPECT_TRUE(service_->running());
}

// A SIGHUP that comes during the first load is honoured once serving starts.
TEST_F(Refresh, AHangupDuringTheFirstLoadIsHonouredAfterIt) {
  db_.exec("INSERT INTO domains(d_name, d_tls) VALUES ('first.example', 0)");
  ASSERT_TRUE(db_.start({"--query-delay-ms", "1500"}));
  auto service = testing::ServiceProcess::start({.env = {{"VARNEL_CNNSTR", db_.connectionString()},
                                                {"VARNEL_LISTEN", "127.0.0.1:" + std::to_string(port_)},
                                                {"VARNEL_INTERVAL", "1h"}}});
  std::this_thread::sleep_for(500ms);  // inside the first load's delay
  service->signal(SIGHUP);
  ASSERT_TRUE(service->waitForStdout("Server listening at")) << service->stderrText();
  EXPECT_TRUE(testing::eventually([&] { return service->stderrText().find(" reload: asked by SIGHUP\n") != std::string::npos; }))
      << service->stderrText();
  EXPECT_TRUE(service->running());
}

}  // namespace
}  // namespace varnel
