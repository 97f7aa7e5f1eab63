// SIGTERM and SIGINT stop the service gracefully: no new connections, the
// requests in flight are answered, and the exit status is 0.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "support/raw_http.h"
#include "support/service_process.h"
#include "support/service_fixture.h"
#include "support/tds_database.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;

using Shutdown = testing::ServiceFixture;

TEST_F(Shutdown, FinishesRequestsInFlightThenExitsWithZero) {
  ASSERT_TRUE(db_.start({"--query-delay-ms", "1500"}));
  ASSERT_TRUE(startService({{"VARNEL_KEY", "k"}}));
  auto& service = service_;
  const unsigned short port = port_;

  testing::RawConnection idle(port);  // a keep-alive connection with nothing to do
  ASSERT_TRUE(idle.send("GET /traefik HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(idle.readResponse());

  testing::RawConnection busy(port);  // a reload that takes a while
  ASSERT_TRUE(busy.send("GET /api/refresh?key=k HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(300ms);
  const auto signalled = std::chrono::steady_clock::now();
  service->signal(SIGTERM);
  std::this_thread::sleep_for(200ms);

  EXPECT_FALSE(testing::RawConnection(port).connected());  // no longer accepting
  const auto answer = busy.readResponse(false, 5s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status(), 200);
  EXPECT_EQ(answer->header("Connection"), "close");

  EXPECT_EQ(service->waitForExit(5s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 4s);
  // One line, the API's own, and no error.
  const std::string log = service->stderrAfterStart();
  EXPECT_TRUE(log.ends_with(" api: refresh from 127.0.0.1: ok\n") && log.find('\n') == log.size() - 1) << log;
}

TEST_F(Shutdown, InterruptWithNothingInFlightExitsAtOnce) {
  ASSERT_TRUE(startService());
  service_->signal(SIGINT);
  EXPECT_EQ(service_->waitForExit(3s), 0);
}

}  // namespace
}  // namespace varnel
