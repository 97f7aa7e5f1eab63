// A soak: polls, API changes and reloads from several clients at once for
// a minute (VARNEL_SOAK_SECONDS). No request fails, every change lands, and
// the service's memory does not keep growing.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/raw_http.h"
#include "support/service_process.h"
#include "support/tds_database.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;

long rssKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(Soak, ManyClientsForAMinute) {
  const char* configured = std::getenv("VARNEL_SOAK_SECONDS");
  const auto length = std::chrono::seconds(configured ? std::atoi(configured) : 60);

  testing::TdsDatabase db;
  db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
          "INSERT INTO domains(d_name, d_tls) SELECT 'site-' || i || '.example.com', i % 2 FROM n");
  ASSERT_TRUE(db.start());
  const std::string workDir = testing::makeTempDir();
  std::filesystem::create_directory(workDir + "/config");
  unsigned short port = testing::freePort();
  auto service = testing::startServiceFor(db, port, {{"VARNEL_KEY", "soak"}, {"VARNEL_INTERVAL", "1s"}}, workDir);
  ASSERT_TRUE(service);

  const auto post = [&](const std::string& path, const std::string& body) {
    const auto r = testing::exchange(port, "POST " + path + "?key=soak HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    return r ? r->status() : -1;
  };

  std::atomic<bool> running{true};
  std::atomic<long> requests{0};
  std::atomic<long> failures{0};
  std::vector<std::string> appended[3];
  std::vector<std::thread> clients;
  for (int c = 0; c < 3; ++c) {  // API clients
    clients.emplace_back([&, c] {
      for (long i = 0; running; ++i) {
        const std::string name = "soak-" + std::to_string(c) + "-" + std::to_string(i);
        const int appendStatus = post("/api/append", R"({"name":")" + name + R"(","hosts":[")" + name + R"("],"enable":true})");
        const int disableStatus = post("/api/disable", R"({"name":")" + name + R"("})");
        if (appendStatus != 200 || disableStatus != 200) ++failures;
        appended[c].push_back(name);
        requests += 2;
      }
    });
  }
  for (int c = 0; c < 2; ++c) {  // pollers, one of them keeping its connection
    clients.emplace_back([&, c] {
      std::unique_ptr<testing::RawConnection> kept;
      while (running) {
        std::optional<testing::RawResponse> r;
        if (c == 0) {
          r = testing::exchange(port, testing::getRequest("/traefik"));
        } else {
          if (!kept) kept = std::make_unique<testing::RawConnection>(port);
          kept->send("GET /traefik HTTP/1.1\r\nHost: x\r\n\r\n");
          r = kept->readResponse();
        }
        ++requests;
        try {
          if (!r || r->status() != 200 || YAML::Load(r->body)["http"]["routers"].size() < 201) ++failures;
        } catch (const YAML::Exception&) {
          ++failures;
        }
      }
    });
  }
  clients.emplace_back([&] {  // on-demand reloads, beside the timer's
    while (running) {
      if (post("/api/refresh", "") != 200) ++failures;
      ++requests;
      std::this_thread::sleep_for(200ms);
    }
  });

  std::this_thread::sleep_for(length / 6);
  const long rssWarm = rssKib(service->pid());
  std::this_thread::sleep_for(length - length / 6);
  running = false;
  for (auto& client : clients) client.join();
  const long rssEnd = rssKib(service->pid());

  EXPECT_EQ(failures.load(), 0) << "of " << requests.load() << " requests";
  EXPECT_GT(requests.load(), 1000);
  // Every change landed: each appended site has its file. (Its disable may
  // have found the site already gone with a reload, which is no change.)
  for (const auto& names : appended) {
    for (const auto& name : names) {
      std::ifstream in(workDir + "/config/" + name + ".json");
      std::ostringstream text;
      text << in.rdbuf();
      ASSERT_NE(text.str().find("\"hosts\": [\n  \"" + name + "\"\n ]"), std::string::npos) << name;
    }
  }
  // Memory settles once warm; what stays is allocator noise, not growth.
  EXPECT_LT(rssEnd - rssWarm, 4 * 1024) << "RSS went from " << rssWarm << " KiB to " << rssEnd << " KiB";
  // Nothing went wrong: the log holds the API's lines and nothing else.
  std::istringstream log(service->stderrAfterStart());
  for (std::string line; std::getline(log, line);) {
    EXPECT_NE(line.find(" api: "), std::string::npos) << line;
    EXPECT_EQ(line.find(": refused"), std::string::npos) << line;
  }
  std::filesystem::remove_all(workDir);
}

}  // namespace
}  // namespace varnel
