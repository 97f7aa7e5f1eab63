// The database load against our TDS test server, through the real ODBC
// driver manager and FreeTDS driver.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "database/domain_loader.h"
#include "database/odbc_database.h"
#include "reload/reload_monitor.h"
#include "reload/reloader.h"
#include "support/logged_lines.h"
#include "support/raw_http.h"
#include "support/service_process.h"
#include "support/tds_database.h"
#include "support/timer_thread.h"

namespace varnel {
namespace {

using testing::ServiceProcess;
using testing::TdsDatabase;

class DatabaseLoadTest : public ::testing::Test {
 protected:
  Status load(const TdsDatabase& db) { return load(db.connectionString()); }
  Status load(const std::string& connectionString) {
    return DomainLoader(layer_, connectionString, openSqlServer).load();
  }
  std::vector<Domain> records() const {
    std::vector<Domain> out;
    const Snapshot snapshot = list_.snapshot();
    for (const auto& record : *snapshot) out.push_back(*record);
    return out;
  }

  DomainList list_;
  ChangeLayer layer_{list_, ChangeLayer::Lasting::kUntilNextLoad, [] { return std::chrono::system_clock::now(); }};
};

TEST_F(DatabaseLoadTest, EmptyViewAndRowsWithTls) {
  TdsDatabase db;
  ASSERT_TRUE(db.start());
  ASSERT_TRUE(load(db).ok());
  EXPECT_EQ(records(), std::vector<Domain>{fixedEntry()});

  db.exec("INSERT INTO domains(d_name, d_tls) VALUES ('a.example', 1), ('b\xC3\xBC.example', 0)");
  ASSERT_TRUE(load(db).ok());
  EXPECT_EQ(records(), (std::vector<Domain>{fixedEntry(),
                                            {"a.example", {"a.example"}, true, true},
                                            {"b\xC3\xBC.example", {"b\xC3\xBC.example"}, true, false}}));
}

TEST_F(DatabaseLoadTest, TlsColumnConversions) {
  struct Case {
    const char* type;
    const char* value;  // SQL literal
    int expected;       // 1 true, 0 false, -1 the row is unreadable
  };
  const Case cases[] = {
      {"BIT", "1", 1},        {"BIT", "0", 0},         {"BIT", "NULL", -1},
      {"INT", "1", 1},        {"INT", "0", 0},         {"INT", "2", -1},
      {"BIGINT", "1", 1},     {"NVARCHAR(10)", "'1'", 1}, {"NVARCHAR(10)", "'t'", 1},
      {"NVARCHAR(10)", "'T'", 1}, {"NVARCHAR(10)", "'true'", 1}, {"NVARCHAR(10)", "'TRUE'", 1},
      {"NVARCHAR(10)", "'True'", 1}, {"NVARCHAR(10)", "'0'", 0}, {"NVARCHAR(10)", "'f'", 0},
      {"NVARCHAR(10)", "'F'", 0}, {"NVARCHAR(10)", "'false'", 0}, {"NVARCHAR(10)", "'FALSE'", 0},
      {"NVARCHAR(10)", "'False'", 0}, {"NVARCHAR(10)", "'yes'", -1}, {"NVARCHAR(10)", "'tRUE'", -1},
      {"NVARCHAR(10)", "''", -1}, {"NVARCHAR(10)", "NULL", -1}, {"FLOAT", "1.0", -1},
      {"DATETIME", "'2024-01-01 00:00:00'", -1},
  };
  for (const auto& c : cases) {
    TdsDatabase db("NVARCHAR(50)", c.type);
    db.exec(std::string("INSERT INTO domains(d_name, d_tls) VALUES ('x', ") + c.value + ")");
    ASSERT_TRUE(db.start());
    list_.replace({});
    const Status status = load(db);
    const std::string label = std::string(c.type) + " " + c.value;
    if (c.expected < 0) {
      EXPECT_FALSE(status.ok()) << label;
      EXPECT_NE(status.message().find("name \"d_tls\""), std::string::npos) << label << ": " << status.message();
      EXPECT_TRUE(list_.snapshot()->empty()) << label;
    } else {
      ASSERT_TRUE(status.ok()) << label << ": " << status.message();
      ASSERT_EQ(records().size(), 2u) << label;
      EXPECT_EQ(records()[1].tls, c.expected == 1) << label;
    }
  }
}

TEST_F(DatabaseLoadTest, NamesOfOtherTypesAreTakenAsText) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"INT", "42", "42"},
      {"BIGINT", "9007199254740993", "9007199254740993"},
      {"DECIMAL(10,2)", "12.5", "12.50"},
      {"DATETIME", "'2024-01-02 03:04:05'", "2024-01-02 03:04:05.000"},
  };
  for (const auto& [type, value, text] : cases) {
    TdsDatabase db(type, "BIT");
    db.exec(std::string("INSERT INTO domains(d_name, d_tls) VALUES (") + value + ", 0)");
    ASSERT_TRUE(db.start());
    ASSERT_TRUE(load(db).ok()) << type;
    ASSERT_EQ(records().size(), 2u) << type;
    EXPECT_EQ(records()[1].name, text) << type;
    EXPECT_EQ(records()[1].hosts, std::vector<std::string>{text}) << type;
  }
}

TEST_F(DatabaseLoadTest, AFailedLoadKeepsThePreviousList) {
  TdsDatabase db;
  db.exec("INSERT INTO domains(d_name, d_tls) VALUES ('good.example', 0)");
  ASSERT_TRUE(db.start());
  ASSERT_TRUE(load(db).ok());
  const auto good = records();
  ASSERT_EQ(good.size(), 2u);

  // A null name in the third row.
  db.exec("INSERT INTO domains(d_name, d_tls) VALUES ('second.example', 0), (NULL, 1)");
  Status status = load(db);
  EXPECT_NE(status.message().find("converting NULL to string is unsupported"), std::string::npos)
      << status.message();
  EXPECT_EQ(records(), good);

  // The connection drops in the middle of the rows.
  db.exec("DELETE FROM domains WHERE d_name IS NULL");
  ASSERT_TRUE(db.start({"--drop-after-rows", "1"}));
  status = load(db);
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(records(), good);

  // The server is gone.
  db.stop();
  status = load(db);
  EXPECT_TRUE(status.message().starts_with("errore nella query: ")) << status.message();
  EXPECT_EQ(records(), good);
  EXPECT_EQ(status.message().find(TdsDatabase::kPassword), std::string::npos);

  // And back: the list follows the view again.
  ASSERT_TRUE(db.start());
  ASSERT_TRUE(load(db).ok());
  EXPECT_EQ(records().size(), 3u);
}

// The test database says why it cannot listen, and ends with 1, not with an
// uncaught exception.
TEST(TestDatabase, APortThatIsTakenIsSaidAndEndsWithOne) {
  TdsDatabase db;
  ASSERT_TRUE(db.start());
  ServiceProcess::Options options;
  options.program = TDSSERVER_BINARY;
  options.args = {"--db", db.path(), "--listen", "127.0.0.1:" + std::to_string(db.port())};
  auto second = ServiceProcess::start(options);
  EXPECT_EQ(second->waitForExit(), 1);
  EXPECT_TRUE(second->stderrText().starts_with("tdsserver: cannot listen on 127.0.0.1:" + std::to_string(db.port()) +
                                               ": "))
      << second->stderrText();
}

TEST_F(DatabaseLoadTest, EveryConnectionStringFormReachesTheServer) {
  TdsDatabase db;
  db.exec("INSERT INTO domains(d_name, d_tls) VALUES ('a.example', 1)");
  ASSERT_TRUE(db.start());
  const std::string port = std::to_string(db.port());
  const std::string forms[] = {
      db.connectionString(),
      "Data Source=127.0.0.1," + port + ";UID=varnel;PWD=\"S3cret;p}w\";Initial Catalog=demo",
      "sqlserver://varnel:S3cret%3Bp%7Dw@127.0.0.1:" + port + "?database=demo&encrypt=disable",
      "Driver={FreeTDS};Server=127.0.0.1;Port=" + port + ";TDS_Version=7.4;UID=varnel;PWD={S3cret;p}w};",
  };
  for (const auto& form : forms) {
    list_.replace({});
    const Status status = load(form);
    EXPECT_TRUE(status.ok()) << form << ": " << status.message();
    EXPECT_EQ(records().size(), 2u) << form;
  }

}

#ifdef __linux__
// The empty text means localhost on port 1433 with no user, which our
// server cannot log in; it must still be the one that is asked. Port 1433
// may be another program's, so the test runs again in a network namespace
// of its own, where the port is free, and checks that run.
TEST_F(DatabaseLoadTest, TheEmptyConnectionStringAsksPort1433OnThisHost) {
  if (std::getenv("VARNEL_TEST_OWN_NETWORK") == nullptr) {
    ServiceProcess::Options own;
    own.program = "/usr/bin/unshare";
    own.args = {"--user", "--map-root-user", "--net", "/bin/sh", "-c", "ip link set lo up && exec \"$0\" \"$1\"",
                std::filesystem::read_symlink("/proc/self/exe").string(),
                "--gtest_filter=DatabaseLoadTest.TheEmptyConnectionStringAsksPort1433OnThisHost"};
    own.env = {{"VARNEL_TEST_OWN_NETWORK", "1"}};
    auto run = ServiceProcess::start(own);
    const auto exit = run->waitForExit(std::chrono::seconds(60));
    EXPECT_EQ(exit, 0) << run->stdoutText() << run->stderrText();
    EXPECT_NE(run->stdoutText().find("[  PASSED  ] 1 test"), std::string::npos) << run->stdoutText();
    return;
  }
  ASSERT_FALSE(testing::RawConnection(1433).connected());
  TdsDatabase local;
  ServiceProcess::Options options;
  options.program = TDSSERVER_BINARY;
  options.args = {"--db", local.path(), "--listen", "127.0.0.1:1433"};
  auto server = ServiceProcess::start(options);
  ASSERT_TRUE(server->waitForStdout("listening on"));
  list_.replace({});
  const Status status = load("");
  EXPECT_TRUE(status.message().starts_with("errore nella query: ")) << status.message();
  EXPECT_TRUE(server->waitForStdout("connection from 127.0.0.1", std::chrono::seconds(5)));
}
#endif

TEST_F(DatabaseLoadTest, AMalformedConnectionStringFailsWithoutShowingThePassword) {
  const Status status = load("server=db,port;password=hunter2");
  EXPECT_TRUE(status.message().starts_with("errore nella query: connection string: ")) << status.message();
  EXPECT_EQ(status.message().find("hunter2"), std::string::npos);
}

// What an operator sees when the first load fails.
TEST(DatabaseStartup, AFailedFirstLoadIsFatal) {
  const std::regex fatalLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} fatal: errore nella query: (.*)\n$)");
  struct Case {
    std::vector<std::string> knobs;
    bool dropView;
    const char* reason;
  };
  const Case cases[] = {
      {{"--refuse-logins"}, false, "Login failed for user 'varnel'."},
      {{}, true, "Invalid object name 'vqcluster.vw_maintenance_domains'."},
  };
  for (const auto& c : cases) {
    TdsDatabase db;
    if (c.dropView) db.exec("DROP VIEW vw_maintenance_domains");
    ASSERT_TRUE(db.start(c.knobs));
    auto service = ServiceProcess::start({.env = {{"VARNEL_CNNSTR", db.connectionString()},
                                                  {"VARNEL_LISTEN", "127.0.0.1:0"}, {"VARNEL_KEY", "k"}}});
    ASSERT_EQ(service->waitForExit(), 1) << c.reason;
    const std::string err = service->stderrText();
    std::smatch match;
    ASSERT_TRUE(std::regex_match(err, match, fatalLine)) << err;
    EXPECT_NE(match[1].str().find(c.reason), std::string::npos) << err;
    EXPECT_EQ(err.find("S3cret"), std::string::npos);
    EXPECT_EQ(service->stdoutText().find("Server listening"), std::string::npos);
  }
}

// The forms operators bring, each with its quoting, reach the server with
// the login they name.
TEST_F(DatabaseLoadTest, EveryFormLogsInWithWhatItNames) {
  struct Case {
    std::string text;  // "PORT" stands for the server's port
    std::string password;
    std::string database;
    std::string app;
  };
  const Case cases[] = {
      {"server=127.0.0.1,PORT;user id=varnel;password=\"p;w\"\"x\";database=ops;app name=one", "p;w\"x", "ops", "one"},
      {"Data Source=127.0.0.1;Port=PORT;UID=varnel;Pwd='s3cret';Initial Catalog=ops;Application Name=two",
       "'s3cret'", "ops", "two"},
      {"addr=127.0.0.1,PORT;user=varnel;password={s3cret;database=ops", "{s3cret", "ops", ""},
      {"odbc:server=127.0.0.1,PORT;uid=varnel;pwd={p;w}}x};database=ops;app name=three", "p;w}x", "ops", "three"},
      {"sqlserver://varnel:p%3Bw%22x@127.0.0.1:PORT?database=ops&app+name=four", "p;w\"x", "ops", "four"},
  };
  TdsDatabase db;
  const std::string logPath = testing::makeTempDir() + "/logins";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::remove(logPath.c_str());
    ASSERT_TRUE(db.start({"--password", c.password, "--login-log", logPath}));
    std::string text = c.text;
    text.replace(text.find("PORT"), 4, std::to_string(db.port()));
    const Status status = load(text);
    EXPECT_TRUE(status.ok()) << status.message();
    std::ifstream log(logPath);
    std::string line;
    std::getline(log, line);
    EXPECT_EQ(line, "user=varnel\tpassword=" + c.password + "\tdatabase=" + c.database + "\tapp=" + c.app);
  }
}

// A load the database holds is told once while it runs, and shows in the stats.
TEST_F(DatabaseLoadTest, ALoadHeldByTheDatabaseIsToldWhileItRuns) {
  TdsDatabase db;
  ASSERT_TRUE(db.start({"--query-delay-ms", "900"}));
  testing::LoggedLines lines;
  testing::TimerThread timers;
  ReloadMonitor monitor(
      lines.sink(), [this] { return list_.snapshot()->size(); }, timers.executor(), std::chrono::milliseconds(300));
  const DomainLoader loader(layer_, db.connectionString(), openSqlServer);
  Reloader reloader([&] { return loader.load(); }, &monitor);

  std::promise<Status> result;
  (void)reloader.request([&](const Status& status) { result.set_value(status); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(monitor.stats().inProgress);
  EXPECT_TRUE(result.get_future().get().ok());
  timers.stop();
  EXPECT_EQ(lines.all(), std::vector<std::string>{"reload still running after 300ms"});
  EXPECT_GE(monitor.stats().lastDuration, std::chrono::milliseconds(900));
}

}  // namespace
}  // namespace varnel
