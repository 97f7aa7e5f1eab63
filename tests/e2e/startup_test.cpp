// Starts the service binary and checks what an operator sees: the banner,
// the exit statuses, the fatal lines, and the first answers over HTTP.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <regex>
#include <thread>

#ifdef __linux__
#include <sched.h>
#endif

#include "support/eventually.h"
#include "support/raw_http.h"
#include "support/service_process.h"
#include "support/tds_database.h"

namespace varnel {
namespace {

using testing::ServiceProcess;

// Matches standard error only when it is one stamped line: `.` stops at a newline, so a second
// line makes the whole match fail. Group 1 is the text after the stamp: "2027/01/06 08:31:25
// invalid bypass: x\n" gives "invalid bypass: x".
const std::regex kFatalLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n$)");

// The message of the one time-stamped line on standard error.
std::string fatalMessage(const std::string& stderrText) {
  std::smatch match;
  // A mismatch comes back as text instead of failing here, so the caller's comparison fails and
  // shows the whole of standard error. The leading '<' also keeps prefix checks with
  // rfind(message, 0) from passing by accident.
  if (!std::regex_match(stderrText, match, kFatalLine)) return "<not one fatal line: " + stderrText + ">";
  return match[1];
}

// Needs no database and passes no settings, since each of these command lines ends the process by
// itself. The version goes to standard output even when the flags are wrong, while the error line
// and the usage go to standard error.
TEST(Startup, HelpAndCommandLineErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string errorLine;
  };
  // Help ends with 0 and has no error line, and a value given to it, as in --help=x, changes
  // nothing. The wrong flags end with 2 and put their error line before the same usage text.
  const Case cases[] = {
      {{"-h"}, 0, ""},
      {{"--help=x"}, 0, ""},
      {{"-nope"}, 2, "flag provided but not defined: -nope\n"},
      {{"-key"}, 2, "flag needs an argument: -key\n"},
      {{"---key=x"}, 2, "bad flag syntax: ---key=x\n"},
  };
  for (const auto& c : cases) {
    auto p = ServiceProcess::start({.args = c.args});
    ASSERT_EQ(p->waitForExit(), c.status) << c.args[0];
    EXPECT_EQ(p->stdoutText(), "version  0.1.0.058182\n");
    // Compared whole, so a stamp, a priority or a further line on standard error would fail the
    // case.
    EXPECT_EQ(p->stderrText(),
              c.errorLine + "Usage of " + VARNEL_BINARY + ":\n  -key string\n    \t\n");
  }
  // The version alone, with one dash or two: its line, nothing else, and 0.
  for (const std::string flag : {"-version", "--version"}) {
    auto p = ServiceProcess::start({.args = {flag}});
    ASSERT_EQ(p->waitForExit(), 0) << flag;
    EXPECT_EQ(p->stdoutText(), "version  0.1.0.058182\n");
    EXPECT_EQ(p->stderrText(), "");
  }
}

// The service's start against a test database that lists one site.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The 1 in d_tls is what puts the `tls:` block under this site's router in the document that
    // PrintsTheBannerAndServesTheDocument expects.
    db_.exec("INSERT INTO domains(d_name, d_tls) VALUES ('site.example', 1)");
    ASSERT_TRUE(db_.start());
  }
  // With a key, unless `more` says otherwise: a start without one logs a warning.
  std::map<std::string, std::string> env(std::map<std::string, std::string> more) const {
    // emplace leaves a key that is already there alone, so what a test passes in `more` wins over
    // these defaults. A test that wants no key at all has to erase VARNEL_KEY from the result.
    more.emplace("VARNEL_CNNSTR", db_.connectionString());
    more.emplace("VARNEL_KEY", "k");
    return more;
  }
  testing::TdsDatabase db_;
};

TEST_F(StartupTest, RefusesAnInvalidIntervalAfterTheFirstLoad) {
  // Each message is compared as a prefix. The first two are spelled out in full, while for "0" and
  // "-5s" only the kind of error is pinned and the rest of the wording is left open.
  const std::pair<const char*, const char*> cases[] = {
      {"90", "invalid interval: time: missing unit in duration \"90\""},
      {"1x", "invalid interval: time: unknown unit \"x\" in duration \"1x\""},
      {"0", "invalid interval: "},
      {"-5s", "invalid interval: "},
  };
  for (const auto& [interval, message] : cases) {
    auto p = ServiceProcess::start({.env = env({{"VARNEL_INTERVAL", interval},
                                                {"VARNEL_LISTEN", "127.0.0.1:0"}})});
    ASSERT_EQ(p->waitForExit(), 1) << interval;
    // rfind with position 0 looks only at the start of the string: it returns 0 for a prefix and
    // npos otherwise, without searching further.
    EXPECT_EQ(fatalMessage(p->stderrText()).rfind(message, 0), 0u)
        << interval << ": " << p->stderrText();
    // The banner shows the value as it was given, before it is judged: "90" is printed as it
    // stands although it is then refused.
    EXPECT_NE(p->stdoutText().find("VARNEL_INTERVAL:  " + std::string(interval) + "\n"),
              std::string::npos);
    EXPECT_EQ(p->stdoutText().find("Server listening at"), std::string::npos);
  }
  // The interval is read only after the first load has succeeded.
  db_.stop();
  // The same "90" as in the first case, but with the database gone the query error has to come out
  // instead of the interval error. That difference proves the order. No listen address is needed,
  // as the process ends before it would use one.
  auto p = ServiceProcess::start({.env = env({{"VARNEL_INTERVAL", "90"}})});
  ASSERT_EQ(p->waitForExit(), 1);
  EXPECT_EQ(fatalMessage(p->stderrText()).rfind("fatal: errore nella query: ", 0), 0u) << p->stderrText();
}

TEST_F(StartupTest, TheBypassLetsAddressesThroughOrStopsTheStart) {
  auto bad = ServiceProcess::start({.env = env({{"VARNEL_BYPASS", "203.0.113.7, 10.0.0.1/8"},
                                                {"VARNEL_LISTEN", "127.0.0.1:0"}})});
  ASSERT_EQ(bad->waitForExit(), 1);
  EXPECT_EQ(fatalMessage(bad->stderrText()), "invalid bypass: \"10.0.0.1/8\" is not an IP address or CIDR range")
      << bad->stderrText();

  const unsigned short port = testing::freePort();
  auto p = ServiceProcess::start({.env = env({{"VARNEL_BYPASS", "203.0.113.7 , 2001:DB8::/32"},
                                              {"VARNEL_LISTEN", "127.0.0.1:" + std::to_string(port)}})});
  ASSERT_TRUE(p->waitForStdout("Server listening at")) << p->stderrText();
  // The banner repeats the setting untouched, with its spaces and capitals. Ending the expected
  // text with "Server" pins the place of the line too: after the interval and directly before the
  // listening line.
  EXPECT_NE(p->stdoutText().find("VARNEL_INTERVAL:  1m\nVARNEL_BYPASS:  203.0.113.7 , 2001:DB8::/32\nServer"),
            std::string::npos) << p->stdoutText();
  // The rule holds the parsed entries, not the raw text: spaces are trimmed and 2001:DB8::/32 is
  // in lower case. Each entry adds one negated term, and the parentheses keep the host part
  // together in front of them.
  EXPECT_NE(testing::fetchDocument(port).find(
                "rule: (Host(`site.example`)) && !ClientIP(`203.0.113.7`) && !ClientIP(`2001:db8::/32`)\n"),
            std::string::npos);
}

TEST_F(StartupTest, TheMaintenanceHostIsTheSettingsOrStopsTheStart) {
  // The name is written between backticks in the router's rule, so a backtick inside it would end
  // the quoted name early. Such a name has to stop the start and never reach the document.
  auto bad = ServiceProcess::start({.env = env({{"VARNEL_MAINTENANCE_HOST", "maint`enance.example"},
                                                {"VARNEL_LISTEN", "127.0.0.1:0"}})});
  ASSERT_EQ(bad->waitForExit(), 1);
  EXPECT_EQ(fatalMessage(bad->stderrText()),
            "invalid maintenance host: \"maint`enance.example\" is not a host name: "
            "a label holds only letters, digits and '-'")
      << bad->stderrText();

  const unsigned short port = testing::freePort();
  auto p = ServiceProcess::start({.env = env({{"VARNEL_MAINTENANCE_HOST", "down.shop.example"},
                                              {"VARNEL_LISTEN", "127.0.0.1:" + std::to_string(port)}})});
  ASSERT_TRUE(p->waitForStdout("Server listening at")) << p->stderrText();
  EXPECT_NE(p->stdoutText().find("VARNEL_MAINTENANCE_HOST:  down.shop.example\n"), std::string::npos);
  const std::string document = testing::fetchDocument(port);
  EXPECT_NE(document.find("maintenance-router-down.shop.example:\n      rule: Host(`down.shop.example`)\n"),
            std::string::npos) << document;
  // The setting replaces the default host, it does not add a second one: the default may appear
  // nowhere in the document.
  EXPECT_EQ(document.find(VARNEL_TEST_MAINTENANCE_HOST), std::string::npos) << document;
}

#ifdef __linux__
// Run as taskset -c 0 would run it: one I/O thread, and the line says why.
TEST_F(StartupTest, OneCpuGivenIsOneIoThread) {
  cpu_set_t all, one;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  CPU_ZERO(&one);
  // Takes the first CPU this process may use, which need not be CPU 0: a process confined to CPUs
  // 4 and 5 gets 4. Asking for a CPU outside the allowed set could make the call below fail.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);  // the child inherits it
  const unsigned short port = testing::freePort();
  auto p = ServiceProcess::start({.env = env({{"VARNEL_LISTEN", "127.0.0.1:" + std::to_string(port)}})});
  // Put back before the assertions that can leave the test early; otherwise the tests that follow
  // in this process, and the services they start, would stay on one CPU.
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  ASSERT_TRUE(p->waitForStdout("Server listening at")) << p->stderrText();
  // Counted after the full mask is back, so that the one-CPU mask cannot lower the number. With 8
  // CPUs the line ends in "1 of 8"; on a machine with a single CPU the mask takes nothing away and
  // the other wording is expected.
  const unsigned machine = std::thread::hardware_concurrency();
  const std::string why = machine > 1 ? "threads: 1 (the CPUs this process may use: 1 of " + std::to_string(machine) + ")\n"
                                      : "threads: 1 (one per CPU of the machine)\n";
  // Logged once both listeners listen, just after the listening line.
  EXPECT_TRUE(testing::eventually([&] { return p->stderrText().find(why) != std::string::npos; }))
      << p->stderrText();
  EXPECT_FALSE(testing::fetchDocument(port).empty());
}
#endif

// Under systemd, whose journal stamps every line, lines carry their syslog
// priority and no stamp of their own.
// A start without an API key warns that every API request will be refused.
TEST_F(StartupTest, LinesForTheJournalCarryTheirPriority) {
  // The bad interval makes the process end by itself, so its standard error is complete and can be
  // compared whole.
  auto keyless = env({{"VARNEL_INTERVAL", "90"}, {"VARNEL_LISTEN", "127.0.0.1:0"}});
  // env() has filled in a key by default, so it must be taken out again for a start without one.
  keyless.erase("VARNEL_KEY");
  auto p = ServiceProcess::start({.env = keyless, .stderrIsJournal = true});
  ASSERT_EQ(p->waitForExit(), 1);
  // In syslog's numbering 4 is a warning and 3 an error: a missing key does not stop the start,
  // the interval does. The warning comes first.
  EXPECT_EQ(p->stderrText(),
            "<4>no API key is set (VARNEL_KEY or -key): every API request will be refused\n"
            "<3>invalid interval: time: missing unit in duration \"90\"\n");

  // The same with an empty key, outside the journal: a stamped line.
  keyless["VARNEL_KEY"] = "";
  // This run writes two lines, the warning and the interval error, so fatalMessage() would not
  // match. The space in front of the searched text stands for the end of the stamp.
  auto q = ServiceProcess::start({.env = keyless});
  ASSERT_EQ(q->waitForExit(), 1);
  EXPECT_NE(q->stderrText().find(" no API key is set (VARNEL_KEY or -key): every API request will be refused\n"),
            std::string::npos) << q->stderrText();
}

// FreeTDS, the driver here, encrypts but checks no certificate for a
// translated string: one that asks for the check is warned of at start,
// for each login that would go unchecked, before the first load.
TEST_F(StartupTest, WarnsOfAnEncryptedLoginWhoseCertificateGoesUnchecked) {
  const std::string warning = "<4>database: FreeTDS encrypts the connection of VARNEL_CNNSTR but will not check the "
                              "server's certificate: a host that answers in the server's place would get the password "
                              "(see the README, Connection strings)\n";
  // Runs one start to its end and returns all it wrote to standard error. A VARNEL_CNNSTR in
  // `more` replaces the plain one from env(), so each call chooses the login under test.
  const auto stderrOf = [&](std::map<std::string, std::string> more) {
    auto p = ServiceProcess::start({.env = env(std::move(more)), .stderrIsJournal = true});
    p->waitForExit();  // the test database speaks no TLS: the first load fails
    return p->stderrText();
  };
  const std::string checked = db_.connectionString() + ";encrypt=true";
  // The prefix check also pins the order: the warning is the first thing written, before the line
  // about the failed load.
  EXPECT_EQ(stderrOf({{"VARNEL_CNNSTR", checked}}).rfind(warning, 0), 0u);
  // With TrustServerCertificate=true the string no longer asks for the check, so nothing is warned
  // of. Only the start of the warning is searched for, so that a change in its wording cannot hide
  // one.
  EXPECT_EQ(stderrOf({{"VARNEL_CNNSTR", checked + ";TrustServerCertificate=true"}}).find("database: "),
            std::string::npos);

  // The changes table's login, when it has one of its own.
  const std::string changes = stderrOf({{"VARNEL_CHANGES", "vqcluster.maintenance_changes"},
                                        {"VARNEL_CHANGES_CNNSTR", db_.connectionString() + ";encrypt=strict"}});
  // "VARNEL_CNNSTR but" is not part of "VARNEL_CHANGES_CNNSTR but", so the two checks tell the
  // logins apart. The main string asks for no encryption here, and encrypt=strict counts as asking
  // for the check just as encrypt=true does.
  EXPECT_EQ(changes.find("VARNEL_CNNSTR but"), std::string::npos) << changes;
  EXPECT_NE(changes.find("<4>database: FreeTDS encrypts the connection of VARNEL_CHANGES_CNNSTR but will not check"),
            std::string::npos) << changes;
}

TEST_F(StartupTest, PrintsTheBannerAndServesTheDocument) {
  const unsigned short port = testing::freePort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  auto p = ServiceProcess::start({.args = {"-key", "from-option"},
                                  .env = env({{"VARNEL_LISTEN", listen}})});
  ASSERT_TRUE(p->waitForStdout("Server listening at")) << p->stderrText();
  // Compared whole, so settings left unset, such as the bypass, must print no line. The key and
  // the connection string show the same eight stars, which tell neither the value nor its length.
  EXPECT_EQ(p->stdoutText(),
            "version  0.1.0.058182\n"
            "VARNEL_LISTEN:  " + listen + "\n"
            "VARNEL_KEY:  ********\n"
            "VARNEL_CNNSTR:  ********\n"
            "VARNEL_INTERVAL:  1m\n"
            "Server listening at  " + listen + "\n");

  ASSERT_TRUE(testing::waitUntilAccepting(port));
  // A connection that never finishes its request does not hold up a poll.
  testing::RawConnection stuck(port);
  // The request breaks off inside a header name, so the service has to go on waiting for the rest.
  // If it handled one connection at a time, the exchange below would get no answer.
  ASSERT_TRUE(stuck.send("GET /traefik HTTP/1.1\r\nHo"));

  const auto r = testing::exchange(port, testing::getRequest("/traefik"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 200);
  EXPECT_EQ(r->header("Content-Type"), "text/yaml; charset=utf-8");
  EXPECT_TRUE(r->body.starts_with("\nhttp:\n  middlewares:\n"));
  // The maintenance host's own router comes first and then the site's. Only the site, whose d_tls
  // is 1, has a `tls:` block; the space after `tls:` is part of the expected text.
  EXPECT_TRUE(r->body.ends_with("  routers:\n"
                                "\n    maintenance-router-" + std::string(VARNEL_TEST_MAINTENANCE_HOST) + ":\n"
                                "      rule: Host(`" VARNEL_TEST_MAINTENANCE_HOST "`)\n"
                                "      service: maintenance-service@file\n"
                                "      middlewares: [\"maintenance-no-cache\"]\n"
                                "      priority: 9999\n"
                                "\n    maintenance-router-site.example:\n"
                                "      rule: Host(`site.example`)\n"
                                "      service: maintenance-service@file\n"
                                "      middlewares: [\"maintenance-no-cache\"]\n"
                                "      priority: 9999\n"
                                "      tls: \n"
                                "        certResolver: acmeresolver\n\n"))
      << r->body;

  const auto missing = testing::exchange(port, testing::getRequest("/nothing"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status(), 404);
  EXPECT_EQ(missing->body, "404 page not found\n");

  // A doubled slash is not served directly but redirected to the cleaned path, and the query must
  // survive the redirect.
  const auto moved = testing::exchange(port, testing::getRequest("//traefik?a=b"));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status(), 301);
  EXPECT_EQ(moved->header("Location"), "/traefik?a=b");
  EXPECT_TRUE(p->running());
}

// What the proxy's HTTP client sees: gzip when it asks, the same headers
// for HEAD, and 304 for a tag it already holds.
TEST_F(StartupTest, TheDocumentIsCompressedWhenAskedAndValidatedByItsTag) {
  unsigned short port = testing::freePort();
  auto p = testing::startServiceFor(db_, port);
  ASSERT_TRUE(p);
  // Each header passed in must end with its own \r\n, because only the blank line is added after
  // them. The last argument marks HEAD, whose answer announces a Content-Length but brings no body
  // to wait for.
  const auto request = [&](const std::string& method, const std::string& headers) {
    return testing::exchange(port, method + " /traefik HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + headers + "\r\n",
                             method == "HEAD");
  };
  const auto plain = request("GET", "");
  const auto gzip = request("GET", "Accept-Encoding: gzip, deflate, br\r\n");
  const auto head = request("HEAD", "Accept-Encoding: gzip\r\n");
  ASSERT_TRUE(plain && gzip && head);
  EXPECT_EQ(plain->header("Content-Encoding"), std::nullopt);
  // Vary is expected on the uncompressed answer too: a cache that stored it must not hand it out
  // without looking at what the next client accepts.
  EXPECT_EQ(plain->header("Vary"), "Accept-Encoding");
  EXPECT_EQ(gzip->header("Content-Encoding"), "gzip");
  EXPECT_EQ(gzip->header("Vary"), "Accept-Encoding");
  EXPECT_EQ(gzip->header("Content-Length"), std::to_string(gzip->body.size()));
  EXPECT_TRUE(gzip->body.starts_with("\x1f\x8b"));  // a gzip member
  EXPECT_EQ(head->header("Content-Encoding"), "gzip");
  // HEAD is compared with the gzip answer since both requests accept gzip: the length is that of
  // the compressed body, though none is sent.
  EXPECT_EQ(head->header("Content-Length"), gzip->header("Content-Length"));
  EXPECT_EQ(head->header("ETag"), gzip->header("ETag"));
  EXPECT_EQ(head->body, "");

  const auto unchanged = request("GET", "If-None-Match: " + *plain->header("ETag") + "\r\n");
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->status(), 304);
  EXPECT_EQ(unchanged->header("Content-Length"), std::nullopt);
  EXPECT_EQ(unchanged->body, "");
  EXPECT_EQ(unchanged->header("ETag"), plain->header("ETag"));
}

// A supervisor or script that waits for the listening line connects at once.
TEST_F(StartupTest, TheListeningLineComesOnceTheSocketListens) {
  for (int i = 0; i < 3; ++i) {
    const unsigned short port = testing::freePort();
    auto p = ServiceProcess::start({.env = env({{"VARNEL_LISTEN", "127.0.0.1:" + std::to_string(port)}})});
    ASSERT_TRUE(p->waitForStdout("Server listening at")) << p->stderrText();
    // Connects once, without waitUntilAccepting(), since a retry would hide a line printed too
    // early. The three rounds give such a race more chances to show.
    testing::RawConnection first(port);
    EXPECT_TRUE(first.connected());
  }
}

// Stopping a service that is still waiting for its first load takes no wait.
TEST_F(StartupTest, AStopSignalDuringTheFirstLoadEndsItAtOnce) {
  ASSERT_TRUE(db_.start({"--hang-after-login"}));
  for (const int signal : {SIGTERM, SIGINT}) {
    auto p = ServiceProcess::start({.env = env({{"VARNEL_LISTEN", "127.0.0.1:" + std::to_string(testing::freePort())}})});
    // With the optional settings unset, the interval is the last line before the listening line,
    // so the first load comes next.
    ASSERT_TRUE(p->waitForStdout("VARNEL_INTERVAL:"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // into the load
    p->signal(signal);
    // Status 0 tells an ordered stop from a failed start, which ends with 1.
    EXPECT_EQ(p->waitForExit(std::chrono::seconds(5)), 0) << signal;
    EXPECT_EQ(p->stdoutText().find("Server listening at"), std::string::npos);
  }
}

TEST_F(StartupTest, StopsWhenItCannotListen) {
  const unsigned short port = testing::freePort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  auto first = ServiceProcess::start({.env = env({{"VARNEL_LISTEN", listen}})});
  ASSERT_TRUE(first->waitForStdout("Server listening at")) << first->stderrText();
  // The first service must hold the port before the second starts, or the second could win it and
  // the roles would swap.
  ASSERT_TRUE(testing::waitUntilAccepting(port));

  auto second = ServiceProcess::start({.env = env({{"VARNEL_LISTEN", listen}})});
  ASSERT_EQ(second->waitForExit(), 1);
  // The service that fails is expected to have printed this line too, so standard output alone
  // does not tell the two apart; the exit status and the fatal line do.
  EXPECT_NE(second->stdoutText().find("Server listening at  " + listen + "\n"), std::string::npos);
  EXPECT_EQ(fatalMessage(second->stderrText()).rfind("Error starting server: listen tcp " + listen, 0), 0u)
      << second->stderrText();

  auto malformed = ServiceProcess::start({.env = env({{"VARNEL_LISTEN", "no-port-here"}})});
  ASSERT_EQ(malformed->waitForExit(), 1);
  EXPECT_EQ(fatalMessage(malformed->stderrText()).rfind("Error starting server: ", 0), 0u);
}

}  // namespace
}  // namespace varnel
