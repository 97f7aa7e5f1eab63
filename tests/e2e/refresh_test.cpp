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
  const std::string log = service_->stderrText();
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

}  // namespace
}  // namespace varnel
