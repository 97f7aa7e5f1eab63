// Replicas on one database: the view is the shared truth, so after the
// same load two replicas serve the same bytes under the same tag.
#include <gtest/gtest.h>

#include "support/service_fixture.h"

namespace varnel {
namespace {

using Replicas = testing::ServiceFixture;

TEST_F(Replicas, TwoReplicasOfOneViewServeTheSameBytesAndTag) {
  db_.exec("INSERT INTO domains(d_name, d_tls) VALUES ('first.example', 1)");
  ASSERT_TRUE(startService({{"VARNEL_KEY", "k"}}));
  unsigned short otherPort = testing::freePort();
  auto other = testing::startServiceFor(db_, otherPort, {{"VARNEL_KEY", "k"}});
  ASSERT_TRUE(other);

  db_.exec("INSERT INTO domains(d_name, d_tls) VALUES ('second.example', 0)");
  for (const unsigned short port : {port_, otherPort}) {
    const auto refreshed = testing::exchange(
        port, "GET /api/refresh HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(refreshed);
    EXPECT_EQ(refreshed->status(), 200);
  }
  const auto poll = [](unsigned short port) {
    return testing::exchange(port, "GET /traefik HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  };
  const auto one = poll(port_);
  const auto two = poll(otherPort);
  ASSERT_TRUE(one && two);
  EXPECT_NE(one->body.find("maintenance-router-second.example:"), std::string::npos);
  EXPECT_EQ(one->body, two->body);
  ASSERT_TRUE(one->header("ETag"));
  EXPECT_EQ(one->header("ETag"), two->header("ETag"));
}

}  // namespace
}  // namespace varnel
