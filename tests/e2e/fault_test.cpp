// Faults the service must ride out: running out of file descriptors, and a
// database that breaks off or hangs. Bounded in time, loopback only.
#include <gtest/gtest.h>

#include <thread>

#include "support/raw_http.h"
#include "support/service_process.h"
#include "support/tds_database.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using testing::ServiceProcess;

bool routes(unsigned short port, const std::string& name) {
  return testing::fetchDocument(port).find("maintenance-router-" + name + ":") != std::string::npos;
}

TEST(Faults, AFloodPastTheFileLimitBacksOffAndRecovers) {
  testing::TdsDatabase db;
  ASSERT_TRUE(db.start());
  const unsigned short port = testing::freePort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  auto service = ServiceProcess::start({.env = {{"VARNEL_CNNSTR", db.connectionString()}, {"VARNEL_LISTEN", listen}},
                                        .maxOpenFiles = 48});
  ASSERT_TRUE(service->waitForStdout("Server listening at")) << service->stderrText();
  ASSERT_TRUE(testing::waitUntilAccepting(port));

  {
    std::vector<std::unique_ptr<testing::RawConnection>> flood;
    for (int i = 0; i < 80; ++i) flood.push_back(std::make_unique<testing::RawConnection>(port));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (service->stderrText().find("retrying in 10ms") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    const std::string err = service->stderrText();
    EXPECT_NE(err.find(" http: Accept error: accept tcp " + listen + ": Too many open files; retrying in 5ms\n"),
              std::string::npos) << err;
    EXPECT_NE(err.find("; retrying in 10ms\n"), std::string::npos) << err;
  }  // the flood ends

  std::optional<testing::RawResponse> r;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!(r && r->status() == 200) && std::chrono::steady_clock::now() < deadline) {
    r = testing::exchange(port, testing::getRequest("/traefik"));
    if (!r) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 200);
  EXPECT_TRUE(service->running());
}

// A supervisor's default soft limit (1024 under systemd) is far below what
// the hard limit allows: the service raises it, and idle connections do not
// crowd out the proxy's polls.
TEST(Faults, ALowSoftFileLimitIsRaisedToTheHardOne) {
  testing::TdsDatabase db;
  ASSERT_TRUE(db.start());
  const unsigned short port = testing::freePort();
  auto service = ServiceProcess::start({.env = {{"VARNEL_CNNSTR", db.connectionString()},
                                                {"VARNEL_LISTEN", "127.0.0.1:" + std::to_string(port)}},
                                        .softOpenFiles = 64});
  ASSERT_TRUE(service->waitForStdout("Server listening at")) << service->stderrText();
  ASSERT_TRUE(testing::waitUntilAccepting(port));

  std::vector<std::unique_ptr<testing::RawConnection>> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<testing::RawConnection>(port));
  testing::RawConnection poll(port);
  ASSERT_TRUE(poll.send(testing::getRequest("/traefik")));
  const auto r = poll.readResponse(false, 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 200);
  EXPECT_EQ(service->stderrText().find("Accept error"), std::string::npos) << service->stderrText();
}

TEST(Faults, ADatabaseThatBreaksOffOrHangsLeavesTheLastGoodList) {
  testing::TdsDatabase db;
  db.exec("INSERT INTO domains(d_name, d_tls) VALUES ('good.example', 0), ('also.example', 0)");
  ASSERT_TRUE(db.start());
  const unsigned short port = testing::freePort();
  auto service = testing::startServiceFor(db, port, {{"VARNEL_INTERVAL", "1s"}});
  ASSERT_TRUE(service);
  ASSERT_TRUE(routes(port, "good.example"));

  db.exec("DELETE FROM domains; INSERT INTO domains(d_name, d_tls) VALUES ('next.example', 0), ('more.example', 0)");
  for (const auto& knobs :
       {std::vector<std::string>{"--drop-after-rows", "1"}, std::vector<std::string>{"--hang-after-login"}}) {
    ASSERT_TRUE(db.start(knobs));
    for (int i = 0; i < 5; ++i) {  // a few periods
      std::this_thread::sleep_for(500ms);
      const std::string doc = testing::fetchDocument(port);
      ASSERT_NE(doc.find("maintenance-router-good.example:"), std::string::npos) << knobs[0] << "\n" << doc;
      ASSERT_EQ(doc.find("maintenance-router-next.example:"), std::string::npos) << knobs[0];
    }
  }

  // The database comes back whole: the hung load fails when its connection
  // goes, and the next tick brings the list in step.
  ASSERT_TRUE(db.start());
  bool caughtUp = false;
  for (int i = 0; i < 100 && !caughtUp; ++i) {
    std::this_thread::sleep_for(100ms);
    caughtUp = routes(port, "next.example") && routes(port, "more.example");
  }
  EXPECT_TRUE(caughtUp);
  EXPECT_FALSE(routes(port, "good.example"));
  EXPECT_EQ(service->stderrText(), "");
}

}  // namespace
}  // namespace varnel
