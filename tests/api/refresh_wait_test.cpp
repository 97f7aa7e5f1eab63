// Refreshes that wait for a hung load: a client that goes away lets go of
// its connection and its place at once, and the waiting list is bounded.
// Meant to run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "api/management_api.h"
#include "server/server.h"
#include "support/eventually.h"
#include "support/fake_disk.h"
#include "support/raw_http.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;

std::size_t openDescriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

using testing::eventually;

class RefreshWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.addRoutes(routes_);
    routes_.add(Route{.path = "/fast", .handle = answering([](const Request&) {
                        Response r;
                        r.body = "fast";
                        return r;
                      })});
    server_ = std::make_unique<HttpServer>(contexts_, routes_, ServerOptions{});
    ASSERT_TRUE(server_->start("127.0.0.1:0").ok());
    port_ = server_->localEndpoint().port();
    ioThread_ = std::thread([this] { contexts_.run(); });
  }
  void TearDown() override {
    releaseLoads();
    reloader_.stop();
    contexts_.stop();
    ioThread_.join();
  }
  void releaseLoads() {
    if (!released_.exchange(true)) release_.set_value();
  }

  static constexpr std::string_view kRefresh = "GET /api/refresh?key=k HTTP/1.1\r\nHost: x\r\n\r\n";

  IoThreads contexts_{1};
  std::promise<void> release_;
  std::shared_future<void> released = release_.get_future().share();
  std::atomic<bool> released_{false};
  std::atomic<int> loadsStarted_{0};
  Reloader reloader_{[this] {
    ++loadsStarted_;
    released.wait();
    return Status();
  }};
  testing::FakeDisk disk_;
  DomainList list_;
  ChangeLayer layer_{list_, ChangeLayer::Lasting::kUntilNextLoad, [] { return std::chrono::system_clock::now(); }};
  ManagementApi api_{layer_, reloader_, disk_, ManagementApi::Options{.key = "k", .maxWaitingRefreshes = 3}};
  RouteTable routes_;
  std::unique_ptr<HttpServer> server_;
  unsigned short port_ = 0;
  std::thread ioThread_;
};

TEST_F(RefreshWaitTest, CallersThatLeaveAreLetGoAndTheWaitingListIsBounded) {
  RawConnection first(port_);
  ASSERT_TRUE(first.send(kRefresh));
  ASSERT_TRUE(eventually([&] { return loadsStarted_ == 1; }));  // the load hangs
  const std::size_t descriptors = openDescriptors();

  // Callers that give up: each wait for the next load, then close.
  for (int round = 0; round < 3; ++round) {
    std::vector<std::unique_ptr<RawConnection>> leaving;
    for (int i = 0; i < 40; ++i) {
      leaving.push_back(std::make_unique<RawConnection>(port_));
      ASSERT_TRUE(leaving.back()->send(kRefresh));
    }
    std::this_thread::sleep_for(50ms);
    leaving.clear();
  }
  EXPECT_TRUE(eventually([&] { return reloader_.waiting() == 0; })) << reloader_.waiting() << " still wait";
  EXPECT_TRUE(eventually([&] { return openDescriptors() <= descriptors; }))
      << openDescriptors() << " descriptors open, " << descriptors << " before";

  // Three may wait; a fourth is told at once. One of them pipelines a request behind its refresh.
  std::vector<std::unique_ptr<RawConnection>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(waiting.back()->send(i == 0 ? std::string(kRefresh) + testing::getRequest("/fast") : std::string(kRefresh)));
  }
  ASSERT_TRUE(eventually([&] { return reloader_.waiting() == 3; }));
  const auto refused = testing::exchange(port_, kRefresh);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status(), 503);
  EXPECT_EQ(refused->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(refused->body, "too many refreshes are waiting for a load; try again later\n");

  releaseLoads();
  const auto answer = first.readResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status(), 200);
  for (auto& connection : waiting) {
    const auto served = connection->readResponse();
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status(), 200);
  }
  const auto pipelined = waiting[0]->readResponse();
  ASSERT_TRUE(pipelined);
  EXPECT_EQ(pipelined->body, "fast");
  EXPECT_EQ(loadsStarted_, 2);
}

// A caller that sends far more than its request while it waits is still
// watched: when it leaves, its place and its connection go at once. One
// that stays gets its answer, and its connection closes after it.
TEST_F(RefreshWaitTest, CallersThatSendMuchWhileWaitingAreStillLetGo) {
  RawConnection first(port_);
  ASSERT_TRUE(first.send(kRefresh));
  ASSERT_TRUE(eventually([&] { return loadsStarted_ == 1; }));  // the load hangs
  const std::string flood(256 * 1024, 'x');
  for (int i = 0; i < 5; ++i) {
    {
      RawConnection leaving(port_);
      ASSERT_TRUE(leaving.send(std::string(kRefresh) + flood));
      ASSERT_TRUE(eventually([&] { return reloader_.waiting() == 1; }));
    }  // it closes here
    // Each one's place goes before the next comes, so that the count above
    // is the new caller's and never a leftover's.
    ASSERT_TRUE(eventually([&] { return reloader_.waiting() == 0; })) << reloader_.waiting() << " still wait";
  }
  EXPECT_TRUE(eventually([&] { return reloader_.waiting() == 0; })) << reloader_.waiting() << " still wait";

  RawConnection staying(port_);
  ASSERT_TRUE(staying.send(std::string(kRefresh) + flood));
  ASSERT_TRUE(eventually([&] { return reloader_.waiting() == 1; }));
  releaseLoads();
  const auto answer = staying.readResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status(), 200);
  EXPECT_TRUE(staying.waitForClose(5s));
}

}  // namespace
}  // namespace varnel
