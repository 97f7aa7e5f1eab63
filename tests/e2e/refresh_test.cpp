// The list follows the view at the configured interval, and keeps the last
// good list while the database is away.
#include <gtest/gtest.h>

#include <thread>

#include "support/raw_http.h"
#include "support/service_process.h"
#include "support/tds_database.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;

bool routes(const std::string& doc, const std::string& name) {
  return doc.find("maintenance-router-" + name + ":") != std::string::npos;
}

// Polls until the document routes (or stops routing) `name`; how long it took.
std::optional<std::chrono::milliseconds> waitForRouter(unsigned short port, const std::string& name,
                                                       bool present, std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < limit) {
    if (routes(testing::fetchDocument(port), name) == present) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

TEST(Refresh, TheDocumentFollowsTheViewAndSurvivesAnOutage) {
  testing::TdsDatabase db;
  db.exec("INSERT INTO domains(d_name, d_tls) VALUES ('first.example', 0)");
  ASSERT_TRUE(db.start());
  const unsigned short port = testing::freePort();
  auto service = testing::startServiceFor(db, port, {{"VARNEL_INTERVAL", "1s"}});
  ASSERT_TRUE(service);
  ASSERT_TRUE(waitForRouter(port, "first.example", true, 5s));

  // A new row shows within about a period.
  db.exec("INSERT INTO domains(d_name, d_tls) VALUES ('second.example', 1)");
  const auto took = waitForRouter(port, "second.example", true, 5s);
  ASSERT_TRUE(took);
  EXPECT_LE(*took, 2500ms);

  // Several periods without the database: every poll still has the last good list.
  db.stop();
  db.exec("DELETE FROM domains WHERE d_name = 'first.example'");
  for (int i = 0; i < 7; ++i) {
    std::this_thread::sleep_for(500ms);
    const std::string doc = testing::fetchDocument(port);
    ASSERT_TRUE(routes(doc, "first.example") && routes(doc, "second.example")) << doc;
  }
  // The outage is told once, however many reloads fail in it.
  const std::string log = service->stderrText();
  EXPECT_NE(log.find(" reload failed: errore nella query: "), std::string::npos) << log;
  EXPECT_EQ(log.find('\n'), log.size() - 1) << log;

  // The first load after the outage brings the list back in step.
  ASSERT_TRUE(db.start());
  ASSERT_TRUE(waitForRouter(port, "first.example", false, 5s));
  EXPECT_TRUE(routes(testing::fetchDocument(port), "second.example"));
  EXPECT_TRUE(service->running());
}

}  // namespace
}  // namespace varnel
