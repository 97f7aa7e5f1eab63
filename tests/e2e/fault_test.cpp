// Faults the service must ride out: running out of file descriptors, and a
// database that breaks off or hangs. Bounded in time, loopback only.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/raw_http.h"
#include "support/service_fixture.h"
#include "support/service_process.h"
#include "support/tds_database.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using testing::ServiceProcess;

TEST(Faults, AFloodPastTheFileLimitBacksOffAndRecovers) {
  testing::TdsDatabase db;
  ASSERT_TRUE(db.start());
  const unsigned short port = testing::freePort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  // Two I/O threads on any machine, and the limit counted for two: each
  // thread holds descriptors of its own (see IoThreads' tests).
  auto service = ServiceProcess::start({.env = {{"VARNEL_CNNSTR", db.connectionString()}, {"VARNEL_LISTEN", listen}},
                                        .maxOpenFiles = 48,
                                        .cpus = 2});
  ASSERT_TRUE(service->waitForStdout("Server listening at")) << service->stderrText();
  ASSERT_TRUE(testing::waitUntilAccepting(port));

  {
    // Past the limit, connections are closed at once rather than left to wait.
    std::vector<std::unique_ptr<testing::RawConnection>> flood;
    for (int i = 0; i < 80; ++i) flood.push_back(std::make_unique<testing::RawConnection>(port));
    ASSERT_TRUE(testing::eventually([&] { return service->stderrText().find("retrying in 5ms") != std::string::npos; },
                                    10s, 20ms));
    const auto waveStart = std::chrono::steady_clock::now();
    int closedAtOnce = 0;
    for (auto& connection : flood) closedAtOnce += connection->waitForClose(10ms) ? 1 : 0;
    EXPECT_GT(closedAtOnce, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - waveStart, 3s);
    // Another wave while still at the limit: it is closed too, and the
    // log says nothing more for a while (one line per ten seconds at most).
    for (int i = 0; i < 10; ++i) flood.push_back(std::make_unique<testing::RawConnection>(port));
    int secondWaveClosed = 0;
    for (std::size_t i = flood.size() - 10; i < flood.size(); ++i) secondWaveClosed += flood[i]->waitForClose(2s) ? 1 : 0;
    const std::string err = service->stderrText();
    EXPECT_GT(secondWaveClosed, 0) << "running: " << service->running() << "\n" << err;
    EXPECT_NE(err.find(" http: Accept error: accept tcp " + listen + ": Too many open files; retrying in 5ms\n"),
              std::string::npos) << err;
    EXPECT_NE(err.find(" connections waiting past the open-file limit\n"), std::string::npos) << err;
    const auto count = [&](std::string_view what) {
      std::size_t n = 0;
      for (auto at = err.find(what); at != std::string::npos; at = err.find(what, at + 1)) ++n;
      return n;
    };
    EXPECT_EQ(count("Accept error"), 1u) << err;
    EXPECT_EQ(count("waiting past the open-file limit"), 1u) << err;
  }  // the flood ends

  std::optional<testing::RawResponse> r;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!(r && r->status() == 200) && std::chrono::steady_clock::now() < deadline) {
    r = testing::exchange(port, testing::getRequest("/traefik"));
    if (!r) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(r) << "running: " << service->running() << "\n" << service->stderrText();
  EXPECT_EQ(r->status(), 200);
  EXPECT_TRUE(service->running());
}

// The rows of one of the kernel's TCP tables (/proc/net/tcp, tcp6), each
// split into its columns: 2 the peer, 3 the state, 5 the timer, 9 the inode.
std::vector<std::vector<std::string>> tcpTableRows(const char* path) {
  std::vector<std::vector<std::string>> rows;
  std::ifstream table(path);
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    auto& row = rows.emplace_back();
    for (std::string field; fields >> field;) row.push_back(std::move(field));
  }
  return rows;
}

// The lowest descriptor number that `pid` could be given once its reserve
// (its one socket that is neither bound nor connected: not in the kernel's
// TCP tables) is closed; -1 unless exactly one such socket is found.
int lowestFreeWithoutTheReserve(pid_t pid) {
  std::set<std::string> listed;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    for (const auto& row : tcpTableRows(table)) {
      if (row.size() > 9) listed.insert(row[9]);  // the inode
    }
  }
  std::set<int> held;
  std::vector<int> unlisted;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd/";
  DIR* listing = ::opendir(folder.c_str());
  if (!listing) return -1;
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    held.insert(fd);
    char target[128] = {};
    const auto length = ::readlink((folder + entry->d_name).c_str(), target, sizeof target - 1);
    const std::string_view link(target, length > 0 ? static_cast<std::size_t>(length) : 0);
    if (link.starts_with("socket:[") && !listed.count(std::string(link.substr(8, link.size() - 9)))) {
      unlisted.push_back(fd);
    }
  }
  ::closedir(listing);
  if (unlisted.size() != 1) return -1;
  int lowest = 0;
  while (held.count(lowest)) ++lowest;
  return std::min(lowest, unlisted.front());
}

bool setSoftFileLimit(pid_t pid, int soft) {
  rlimit limit{};
  if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit) != 0) return false;
  limit.rlim_cur = static_cast<rlim_t>(soft);
  return ::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr) == 0;
}

// At the limit, another thread may take the descriptor that the reserve
// gave up before the reserve takes it back. Once a descriptor is free
// again, the reserve is held again, and waiting connections are closed.
TEST(Faults, TheReserveIsTakenBackOnceADescriptorIsFree) {
  testing::TdsDatabase db;
  ASSERT_TRUE(db.start());
  const unsigned short port = testing::freePort();
  auto service = ServiceProcess::start({.env = {{"VARNEL_CNNSTR", db.connectionString()},
                                                {"VARNEL_LISTEN", "127.0.0.1:" + std::to_string(port)},
                                                {"VARNEL_INTERVAL", "1h"}},
                                        .maxOpenFiles = 1024});
  ASSERT_TRUE(service->waitForStdout("Server listening at")) << service->stderrText();
  ASSERT_TRUE(testing::eventually(
      [&] { return testing::exchange(port, testing::getRequest("/traefik")).has_value(); }, 10s, 50ms));
  // The exchange's connection, and the first load's, close on the
  // service's side in their own time.
  int limit = -1;
  for (int settled = 0; settled < 5;) {
    std::this_thread::sleep_for(100ms);
    const int now = lowestFreeWithoutTheReserve(service->pid());
    settled = now == limit ? settled + 1 : 0;
    limit = now;
  }
  ASSERT_GT(limit, 2);

  // Every descriptor below the limit is taken, and the reserve's is not
  // below it: the reserve is given up for a waiting connection and cannot
  // be taken back.
  ASSERT_TRUE(setSoftFileLimit(service->pid(), limit));
  testing::RawConnection first(port);
  ASSERT_TRUE(testing::eventually([&] { return service->stderrText().find("Too many open files") != std::string::npos; },
                                  10s, 20ms)) << service->stderrText();

  // A descriptor comes free: the reserve takes it, and the next accept that
  // fails closes both waiting connections through it. A listener that has
  // lost its reserve gives the descriptor to the first as a session, and
  // leaves the second waiting.
  ASSERT_TRUE(setSoftFileLimit(service->pid(), limit + 1));
  testing::RawConnection second(port);
  EXPECT_TRUE(second.waitForClose(5s)) << service->stderrText();
  EXPECT_TRUE(first.waitForClose(1s)) << service->stderrText();

  ASSERT_TRUE(setSoftFileLimit(service->pid(), 1024));
  EXPECT_TRUE(testing::eventually(
      [&] {
        const auto r = testing::exchange(port, testing::getRequest("/traefik"));
        return r && r->status() == 200;
      },
      10s, 50ms));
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

using FaultsAgainstADatabase = testing::ServiceFixture;

TEST_F(FaultsAgainstADatabase, ADatabaseThatBreaksOffOrHangsLeavesTheLastGoodList) {
  db_.exec("INSERT INTO domains(d_name, d_tls) VALUES ('good.example', 0), ('also.example', 0)");
  ASSERT_TRUE(startService({{"VARNEL_INTERVAL", "1s"}, {"VARNEL_KEY", "k"}}));
  ASSERT_TRUE(routes("good.example"));

  db_.exec("DELETE FROM domains; INSERT INTO domains(d_name, d_tls) VALUES ('next.example', 0), ('more.example', 0)");
  for (const auto& knobs :
       {std::vector<std::string>{"--drop-after-rows", "1"}, std::vector<std::string>{"--hang-after-login"}}) {
    ASSERT_TRUE(db_.start(knobs));
    for (int i = 0; i < 5; ++i) {  // a few periods, in which the list must not change
      std::this_thread::sleep_for(500ms);
      const std::string doc = document();
      ASSERT_NE(doc.find("maintenance-router-good.example:"), std::string::npos) << knobs[0] << "\n" << doc;
      ASSERT_EQ(doc.find("maintenance-router-next.example:"), std::string::npos) << knobs[0];
    }
  }

  // The database comes back whole: the hung load fails when its connection
  // goes, and the next tick brings the list in step.
  ASSERT_TRUE(db_.start());
  EXPECT_TRUE(testing::eventually([&] { return routes("next.example") && routes("more.example"); }, 10s, 100ms));
  EXPECT_FALSE(routes("good.example"));
  // Two lines for the whole outage: its start and its end.
  const std::string log = service_->stderrAfterStart();
  EXPECT_NE(log.find(" reload failed: "), std::string::npos) << log;
  EXPECT_NE(log.find(" reload ok: 3 sites, after "), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

// Whether a connection from this machine to `port` has its keepalive timer
// running (the "tr" column of /proc/net/tcp is 2), so that a server that
// vanishes without a word is noticed.
bool keepaliveRunsTowards(unsigned short port) {
  char remote[16];
  std::snprintf(remote, sizeof remote, ":%04X ", port);
  for (const auto& row : tcpTableRows("/proc/net/tcp")) {
    if (row.size() > 5 && (row[2] + " ").find(remote) != std::string::npos && row[3] == "01" &&
        row[5].starts_with("02:")) {
      return true;
    }
  }
  return false;
}

TEST_F(FaultsAgainstADatabase, AHungDatabaseHoldsNeitherTheApiNorPolls) {
  db_.exec("INSERT INTO domains(d_name, d_tls) VALUES ('site.example', 0)");
  ASSERT_TRUE(startService({{"VARNEL_KEY", "k"}}));
  ASSERT_TRUE(db_.start({"--hang-after-login"}));
  const std::string refresh = "POST /api/refresh?key=k HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  std::vector<std::unique_ptr<testing::RawConnection>> waiting;
  for (int i = 0; i < 12; ++i) {
    waiting.push_back(std::make_unique<testing::RawConnection>(port_));
    ASSERT_TRUE(waiting.back()->send(refresh));
  }
  std::this_thread::sleep_for(300ms);

  // Changes and polls go on while the loads wait for the database.
  testing::RawConnection disable(port_);
  const std::string body = R"({"name":"site.example"})";
  ASSERT_TRUE(disable.send("POST /api/disable?key=k HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body));
  const auto changed = disable.readResponse(false, 5s);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->status(), 200);
  EXPECT_FALSE(routes("site.example"));
  for (auto& connection : waiting) EXPECT_FALSE(connection->readResponse(false, 10ms));  // still waiting

  // The driver keeps the database connection under watch.
  EXPECT_TRUE(keepaliveRunsTowards(db_.port()));
}

}  // namespace
}  // namespace varnel
