// Many clients at once: appends, enables, disables, polls and reloads.
// Meant to run under ThreadSanitizer as well.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "api/management_api.h"
#include "server/server.h"
#include "service/routes.h"
#include "support/raw_http.h"
#include "support/service_process.h"

namespace varnel {
namespace {

// Puts a real HTTP server on a loopback port in front of one domain list, which changes, polls and
// reloads then share over TCP. SetUp builds the management API, then the routes over it, then the
// server over those, since each takes the one before. The test sends its requests through the
// server, and at the end reads the list directly to see what they left.
class ApiConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The slash is needed: a file's path is this text followed directly by the name and ".json".
    configDir_ = testing::makeTempDir() + "/";
    layer_.loaded(DomainList::startNew(), {}, {});
    api_ = std::make_unique<ManagementApi>(layer_, reloader_, disk_,
                                           ManagementApi::Options{.key = "key", .configDir = configDir_});
    routes_ = buildRoutes(document_, *api_);
    server_ = std::make_unique<HttpServer>(contexts_, routes_, ServerOptions{});
    ASSERT_TRUE(server_->start("127.0.0.1:0").ok());
    // Port 0 lets the system pick a free port, so the real one is known only after start().
    port_ = server_->localEndpoint().port();
    ioThreads_.emplace_back([this] { contexts_.run(); });
  }
  void TearDown() override {
    contexts_.stop();
    // A std::thread destroyed while still joinable ends the process, so the join must come before
    // the fixture goes.
    for (auto& t : ioThreads_) t.join();
    std::filesystem::remove_all(configDir_);
  }

  // Without a response it gives -1, which callers count as a failure like any status but 200.
  int post(const std::string& path, const std::string& body) {
    const auto r = testing::exchange(port_, "POST " + path + "?key=key HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    return r ? r->status() : -1;
  }

  // Checks that a document parses and that every router is whole.
  bool wellFormed(const std::string& doc) {
    try {
      const YAML::Node routers = YAML::Load(doc)["http"]["routers"];
      for (const auto& router : routers) {
        // A router without a service or a rule makes as() throw, which the catch below turns into
        // false.
        if (router.second["service"].as<std::string>() != "maintenance-service@file") return false;
        if (!router.second["rule"].as<std::string>().starts_with("Host(`")) return false;
      }
      return true;
    } catch (const YAML::Exception&) {
      return false;
    }
  }

  IoThreads contexts_{2};
  DomainList list_;
  ChangeLayer layer_{list_, ChangeLayer::Lasting::kUntilNextLoad, [] { return std::chrono::system_clock::now(); }};
  // Each load puts a fresh list in place, as a load from the database does.
  Reloader reloader_{[this] {
    layer_.loaded(DomainList::startNew(), {}, {});
    return Status();
  }};
  DiskFileWriter disk_;
  DocumentHandler document_{list_};
  std::string configDir_;
  std::unique_ptr<ManagementApi> api_;
  RouteTable routes_;
  std::unique_ptr<HttpServer> server_;
  unsigned short port_ = 0;
  std::vector<std::thread> ioThreads_;
};

TEST_F(ApiConcurrencyTest, ChangesPollsAndReloadsNeverInterleave) {
  constexpr int kWriters = 4;
  constexpr int kRounds = 40;
  std::atomic<int> failures{0};
  std::atomic<bool> writing{true};

  const auto burst = [&](int round, bool withReloads) {
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        for (int i = 0; i < kRounds; ++i) {
          const std::string name = "r" + std::to_string(round) + "-w" + std::to_string(w) + "-" + std::to_string(i);
          if (post("/api/append", R"({"name":")" + name + R"(","hosts":[")" + name + R"("],"enable":true})") != 200) ++failures;
          // During reloads the name may already be gone here; a change to a missing name is still
          // answered 200.
          if (post("/api/disable", R"({"name":")" + name + R"("})") != 200) ++failures;
          if (post("/api/enable", R"({"name":")" + name + R"("})") != 200) ++failures;
        }
      });
    }
    threads.emplace_back([&] {
      while (writing) {
        const auto r = testing::exchange(port_, testing::getRequest("/traefik"));
        if (!r || r->status() != 200 || !wellFormed(r->body)) ++failures;
      }
    });
    if (withReloads) {
      threads.emplace_back([&] {
        while (writing) {
          if (post("/api/refresh", "") != 200) ++failures;
        }
      });
    }
    // The writers are the first kWriters entries and end by themselves. The others loop until the
    // flag falls, so joining them before clearing it would hang.
    for (std::size_t t = 0; t < kWriters; ++t) threads[t].join();
    writing = false;
    for (std::size_t t = kWriters; t < threads.size(); ++t) threads[t].join();
    writing = true;
  };

  burst(1, /*withReloads=*/true);
  // Drops what the first burst left, so that only the second one's names are counted below.
  ASSERT_EQ(post("/api/refresh", ""), 200);
  burst(2, /*withReloads=*/false);
  EXPECT_EQ(failures.load(), 0);

  // Since the last reload, every append has stayed, once, and enabled.
  std::multiset<std::string> names;
  const Snapshot snapshot = list_.snapshot();
  for (const auto& record : *snapshot) {
    names.insert(record->name);
    EXPECT_TRUE(record->enable) << record->name;
  }
  // The list a load starts with holds one record, and 4 writers append 40 names each: 161. A
  // multiset keeps duplicates, so a name added twice would show.
  EXPECT_EQ(names.size(), 1u + kWriters * kRounds);
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_EQ(names.count("r2-w" + std::to_string(w) + "-" + std::to_string(i)), 1u);
    }
  }
}

}  // namespace
}  // namespace varnel
