// What an operator sees of a running service: its log lines for changes of
// state and through the API, and /metrics read back by Prometheus's own
// parser of the text format.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <yaml-cpp/yaml.h>

#include "support/eventually.h"
#include "support/service_fixture.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;

// Every sample of a scrape, as "name{label="value",...}" (labels sorted) to
// its value, through the Python client's parser, which refuses malformed text.
std::map<std::string, double> scrape(unsigned short port) {
  const auto answer = testing::exchange(port, testing::getRequest("/metrics"));
  EXPECT_TRUE(answer);
  if (!answer) return {};
  EXPECT_EQ(answer->status(), 200);
  EXPECT_EQ(answer->header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string dir = testing::makeTempDir();
  std::ofstream(dir + "/metrics.txt", std::ios::binary) << answer->body;
  const std::string command =
      "/usr/bin/python3 -c '\n"
      "import sys\n"
      "from prometheus_client.parser import text_string_to_metric_families\n"
      "for family in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
      "    for s in family.samples:\n"
      "        labels = \",\".join(k + \"=\\\"\" + v + \"\\\"\" for k, v in sorted(s.labels.items()))\n"
      "        print(s.name + \"{\" + labels + \"} \" + repr(float(s.value)))\n"
      "' " + dir + "/metrics.txt > " + dir + "/parsed.txt";
  EXPECT_EQ(std::system(command.c_str()), 0) << answer->body;
  std::map<std::string, double> samples;
  std::ifstream parsed(dir + "/parsed.txt");
  for (std::string line; std::getline(parsed, line);) {
    const auto space = line.rfind(' ');
    samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return samples;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}


using Observability = testing::ServiceFixture;

// The alerting rules that ship name only what a running service exports:
// a rule on a metric that does not exist would never fire.
TEST_F(Observability, EveryAlertRuleNamesMetricsTheServiceExports) {
  db_.createChangesTable();
  ASSERT_TRUE(startService({{"VARNEL_CHANGES", testing::TdsDatabase::kChangesTable}}));
  (void)document();  // a poll: answers are counted from the first of their path
  const auto samples = scrape(port_);
  const YAML::Node file = YAML::LoadFile(VARNEL_SOURCE_DIR "/deploy/prometheus/varnel-alerts.yml");
  const std::regex metric("varnel_[a-z0-9_]+");
  int rules = 0;
  for (const YAML::Node& group : file["groups"]) {
    for (const YAML::Node& rule : group["rules"]) {
      ++rules;
      const std::string expr = rule["expr"].as<std::string>();
      int named = 0;
      for (std::sregex_iterator it(expr.begin(), expr.end(), metric), end; it != end; ++it, ++named) {
        // Exported only with TLS: Tls.ACertificateNearItsExpiry… scrapes it.
        if (it->str() == "varnel_tls_certificate_expiry_timestamp_seconds") continue;
        const std::string name = it->str() + "{";
        const auto found = samples.lower_bound(name);
        EXPECT_TRUE(found != samples.end() && found->first.starts_with(name))
            << rule["alert"].as<std::string>() << " names " << it->str() << ", which /metrics does not have";
      }
      EXPECT_GT(named, 0) << expr;
    }
  }
  EXPECT_EQ(rules, 8);
}

// Connections are counted from their accept to their close, on each listener.
TEST_F(Observability, OpenConnectionsAreCountedByListener) {
  const unsigned short pagePort = testing::freePort();
  ASSERT_TRUE(startService({{"VARNEL_PAGE_LISTEN", "127.0.0.1:" + std::to_string(pagePort)}}));
  const auto counted = [&](int main, int page) {
    return testing::eventually(
        [&] {
          auto samples = scrape(port_);  // its own connection counts too
          return samples["varnel_http_connections{listener=\"main\"}"] == main + 1 &&
                 samples["varnel_http_connections{listener=\"page\"}"] == page;
        },
        5s, 50ms);
  };
  EXPECT_TRUE(counted(0, 0));
  {
    std::vector<std::unique_ptr<testing::RawConnection>> held;
    for (int i = 0; i < 5; ++i) held.push_back(std::make_unique<testing::RawConnection>(port_));
    for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<testing::RawConnection>(pagePort));
    // One of them has had an answer and waits for its next request.
    ASSERT_TRUE(held.front()->send(testing::getRequest("/traefik")));
    ASSERT_TRUE(held.front()->readResponse());
    EXPECT_TRUE(counted(5, 3));
  }
  EXPECT_TRUE(counted(0, 0)) << "closed connections are counted no more";
}

// The process_* families tell what the system tells of the process.
TEST_F(Observability, TheProcessFamiliesTellWhatTheSystemSaysOfIt) {
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(startService());
  for (int i = 0; i < 20; ++i) (void)document();  // some CPU time
  auto samples = scrape(port_);
  const std::string proc = "/proc/" + std::to_string(service_->pid());

  std::ifstream statusFile(proc + "/status");
  double residentKib = 0;
  for (std::string line; std::getline(statusFile, line);) {
    if (line.rfind("VmRSS:", 0) == 0) residentKib = std::stod(line.substr(6));
  }
  ASSERT_GT(residentKib, 0);
  EXPECT_NEAR(samples["process_resident_memory_bytes{}"], residentKib * 1024, residentKib * 1024 * 0.2);
  EXPECT_GT(samples["process_virtual_memory_bytes{}"], samples["process_resident_memory_bytes{}"]);

  std::ifstream limits(proc + "/limits");
  double softFiles = 0;
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind("Max open files", 0) == 0) softFiles = std::stod(line.substr(26));
  }
  EXPECT_EQ(samples["process_max_fds{}"], softFiles);

  const double started = samples["process_start_time_seconds{}"];
  const auto epochSeconds = [](std::chrono::system_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
  };
  // Told in clock ticks after boot, a hundredth of a second here.
  EXPECT_GE(started, epochSeconds(before) - 0.5);
  EXPECT_LE(started, epochSeconds(std::chrono::system_clock::now()) + 0.5);

  const double cpu = samples["process_cpu_seconds_total{}"];
  EXPECT_GT(cpu, 0);
  for (int i = 0; i < 20; ++i) (void)document();
  EXPECT_GE(scrape(port_)["process_cpu_seconds_total{}"], cpu);
}

TEST_F(Observability, AnOutageGivesTwoLinesAndTheMetricsFollowIt) {
  db_.exec("INSERT INTO domains(d_name, d_tls) VALUES ('site.example', 0)");
  ASSERT_TRUE(startService({{"VARNEL_INTERVAL", "1s"}}));
  auto& service = service_;
  const unsigned short port = port_;
  auto& db = db_;

  auto samples = scrape(port);
  EXPECT_EQ(samples["varnel_build_info{version=\"0.1.0.058182\"}"], 1);
  EXPECT_EQ(samples["varnel_sites{state=\"enabled\"}"], 2);
  EXPECT_EQ(samples["varnel_sites{state=\"disabled\"}"], 0);
  EXPECT_GT(samples["varnel_last_reload_success_timestamp_seconds{}"], 1.7e9);  // the load at start
  EXPECT_EQ(samples["varnel_reload_in_progress{}"], 0);
  EXPECT_EQ(samples["varnel_reload_interval_seconds{}"], 1);  // what the stale-list alert scales by
  EXPECT_EQ(samples["varnel_document_bytes{}"], 0);  // nothing polled yet

  const std::string document = testing::fetchDocument(port);
  samples = scrape(port);
  EXPECT_EQ(samples["varnel_document_bytes{}"], static_cast<double>(document.size()));
  EXPECT_EQ(samples["varnel_http_requests_total{code=\"200\",path=\"/traefik\"}"], 1);
  EXPECT_EQ(samples["varnel_http_requests_total{code=\"200\",path=\"/metrics\"}"], 1);  // the scrape before
  for (const auto& [name, value] : samples) EXPECT_EQ(name.find("site.example"), std::string::npos) << name;

  // Several failed ticks make one line; the first success after them, another.
  db.stop();
  ASSERT_TRUE(testing::eventually([&] { return service->stderrText().find("reload failed: ") != std::string::npos; }, 10s))
      << service->stderrText();
  ASSERT_TRUE(testing::eventually([&] { return scrape(port)["varnel_reloads_total{result=\"error\"}"] >= 3; }, 10s));
  EXPECT_EQ(occurrences(service->stderrText(), "reload failed: "), 1u) << service->stderrText();
  EXPECT_EQ(occurrences(service->stderrText(), "reload failed: errore nella query: "), 1u);
  EXPECT_EQ(service->stderrText().find(testing::TdsDatabase::kPassword), std::string::npos);

  db.exec("INSERT INTO domains(d_name, d_tls) VALUES ('back.example', 1)");
  ASSERT_TRUE(db.start());
  ASSERT_TRUE(testing::eventually([&] { return service->stderrText().find("reload ok: ") != std::string::npos; }, 10s));
  EXPECT_TRUE(std::regex_search(service->stderrText(),
                                std::regex("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d reload ok: 3 sites, after "
                                           "[0-9]+ failed reloads in [0-9.]+(ms|s)\\n")))
      << service->stderrText();
  std::this_thread::sleep_for(1500ms);  // a success after a success says nothing
  EXPECT_EQ(occurrences(service->stderrText(), "reload "), 2u) << service->stderrText();
  samples = scrape(port);
  EXPECT_GE(samples["varnel_reloads_total{result=\"ok\"}"], 1);
  EXPECT_EQ(samples["varnel_sites{state=\"enabled\"}"], 3);
}

TEST_F(Observability, EveryApiChangeIsOneLineWithNameClientAndOutcome) {
  db_.exec("INSERT INTO domains(d_name, d_tls) VALUES ('site.example', 0)");
  ASSERT_TRUE(startService({{"VARNEL_KEY", "s3cret-key"}}));
  auto& service = service_;
  const unsigned short port = port_;
  const auto call = [&](const std::string& endpoint, const std::string& body) {
    const auto r = testing::exchange(port, "POST /api/" + endpoint + "?key=s3cret-key HTTP/1.1\r\nHost: x\r\n"
                                           "Connection: close\r\nContent-Length: " + std::to_string(body.size()) +
                                           "\r\n\r\n" + body);
    ASSERT_TRUE(r);
  };
  call("disable", R"({"name":"site.example"})");
  call("enable", R"({"name":"nowhere.example"})");
  // A name that tries to end the line and forge another.
  call("append", R"({"name":"evil\n10:00:00 reload ok: \"forged\"","hosts":["e.example"],"enable":true})");
  call("append", R"({"name":"a/b","hosts":["x"]})");

  ASSERT_TRUE(testing::eventually([&] { return occurrences(service->stderrText(), " api: ") == 4; }, 5s)) << service->stderrText();
  const std::string log = service->stderrText();
  // The working folder has no config/: said once at start, and no change says it again.
  EXPECT_EQ(occurrences(log, " config: no folder ./config/: changes are not written to files\n"), 1u) << log;
  EXPECT_NE(log.find(" api: disable \"site.example\" from 127.0.0.1: ok\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("file was not written"), std::string::npos) << log;
  EXPECT_NE(log.find(" api: enable \"nowhere.example\" from 127.0.0.1: not found\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" api: append \"evil\\n10:00:00 reload ok: \\\"forged\\\"\" from 127.0.0.1: ok"),
            std::string::npos) << log;
  EXPECT_NE(log.find(" api: append \"a/b\" from 127.0.0.1: refused\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("\n10:00:00 reload ok"), std::string::npos);  // no forged line
  EXPECT_EQ(log.find("s3cret-key"), std::string::npos);

  auto samples = scrape(port);
  EXPECT_EQ(samples["varnel_api_changes_total{endpoint=\"disable\"}"], 1);
  EXPECT_EQ(samples["varnel_api_changes_total{endpoint=\"enable\"}"], 0);
  EXPECT_EQ(samples["varnel_api_changes_total{endpoint=\"append\"}"], 1);
  EXPECT_EQ(samples["varnel_sites{state=\"disabled\"}"], 1);
  EXPECT_EQ(samples["varnel_http_requests_total{code=\"400\",path=\"/api/append\"}"], 1);
  // Unknown paths keep their 404, and count as "other".
  const auto missing = testing::exchange(port, testing::getRequest("/metrics/"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status(), 404);
  EXPECT_EQ(scrape(port)["varnel_http_requests_total{code=\"404\",path=\"other\"}"], 1);
}

// Standard error that takes nothing (a console in which someone selects
// text, a reader that stalls) holds up no answer: the lines wait, within
// their bound, and come out in order once it takes them again.
TEST_F(Observability, StandardErrorThatTakesNothingHoldsUpNoAnswer) {
  ASSERT_TRUE(db_.start());
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  auto service = testing::ServiceProcess::start(
      {.env = {{"VARNEL_CNNSTR", db_.connectionString()}, {"VARNEL_LISTEN", "127.0.0.1:" + std::to_string(port_)},
               {"VARNEL_KEY", "k"}},
       .stderrFd = ends[1]});
  ::close(ends[1]);
  ASSERT_TRUE(service->waitForStdout("Server listening at"));
  ASSERT_TRUE(testing::waitUntilAccepting(port_));

  // Each call logs a line of some 4 KB, and the pipe holds 64 KiB: nobody
  // reads it, so it is full long before the last call.
  const std::string name(4000, 'n');
  const int calls = 100;
  for (int i = 0; i < calls; ++i) {
    const std::string body = R"({"name":")" + name + std::to_string(i) + R"("})";
    const auto answer = testing::exchange(port_, "POST /api/enable HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k\r\n"
                                                 "Connection: close\r\nContent-Length: " + std::to_string(body.size()) +
                                                 "\r\n\r\n" + body);
    ASSERT_TRUE(answer) << "call " << i << " was not answered";
    EXPECT_EQ(answer->status(), 200);
  }
  const auto poll = testing::exchange(port_, testing::getRequest("/traefik"));
  ASSERT_TRUE(poll);
  EXPECT_EQ(poll->status(), 200);

  // Read at last: every line, in order.
  std::string log;
  const std::string last = name + std::to_string(calls - 1) + "\" from 127.0.0.1: not found\n";
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (log.find(last) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd readable{ends[0], POLLIN, 0};
    if (::poll(&readable, 1, 100) <= 0) continue;
    char buffer[65536];
    const ssize_t got = ::read(ends[0], buffer, sizeof buffer);
    if (got <= 0) break;
    log.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(ends[0]);
  EXPECT_EQ(occurrences(log, " from 127.0.0.1: not found\n"), static_cast<std::size_t>(calls));
  EXPECT_LT(log.find(name + "0\""), log.find(name + "1\""));
  EXPECT_EQ(log.find("lines dropped"), std::string::npos);
}

}  // namespace
}  // namespace varnel
