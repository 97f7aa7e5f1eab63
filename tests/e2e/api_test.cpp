// The management API over raw HTTP, against the service and a test database.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/raw_http.h"
#include "support/service_process.h"
#include "support/service_fixture.h"
#include "support/tds_database.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using testing::RawResponse;
using testing::ServiceProcess;
namespace fs = std::filesystem;

// The two spaces and the ampersand make the key depend on query decoding: kKeyQuery writes one
// space as '+', the other as %20, and the ampersand as %26, since a bare one would end the value.
constexpr const char* kKey = "k3y with spaces&more";
constexpr const char* kKeyQuery = "key=k3y+with%20spaces%26more";
// The entry that is listed without a database row; no test here inserts it.
const std::string kFixed = VARNEL_TEST_MAINTENANCE_HOST;

// Each test gets a site.example row, a fresh work directory with an empty config folder, and a
// service running there. Tests send requests through call, then look at two results: the served
// document, through routes and ruleOf, and the JSON files under config, through file and
// fileCount.
class ApiTest : public testing::ServiceFixture {
 protected:
  // The row goes in before the service starts because tests expect site.example to be routed
  // without a refresh first. The config folder has to exist as well: a change made without it
  // still stands but writes no file.
  void SetUp() override {
    db_.exec("INSERT INTO domains(d_name, d_tls) VALUES ('site.example', 1)");
    workDir_ = testing::makeTempDir();
    fs::create_directory(workDir_ + "/config");
    startWithKey(kKey);
  }

  // Takes a new port on each call, and call sends to that same port_, so a test can start again
  // with other settings. With nullopt VARNEL_KEY is not passed at all, which is a different case
  // from an empty key.
  void startWithKey(const std::optional<std::string>& key) {
    port_ = testing::freePort();
    std::map<std::string, std::string> env;
    if (key) env["VARNEL_KEY"] = *key;
    ASSERT_TRUE(startService(env, workDir_));
  }

  // The query goes out exactly as given, so its escapes are decoded by the service and not by the
  // test. When no answer comes, a failure is recorded and an empty response returned, so that
  // later checks can still run.
  RawResponse call(const std::string& path, const std::string& query, const std::string& body) {
    const std::string target = query.empty() ? path : path + "?" + query;
    const std::string request = "POST " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    auto response = testing::exchange(port_, request);
    EXPECT_TRUE(response) << target;
    return response.value_or(RawResponse{});
  }
  RawResponse call(const std::string& path, const std::string& body) { return call(path, kKeyQuery, body); }

  // Finds the router by its name and the line break and indent after it, then cuts from behind
  // "rule: ", six characters, to the end of the line. An empty result means no router, which
  // differs from a router for a blank host: that one gives Host(``).
  std::string ruleOf(const std::string& name) {
    const std::string doc = document();
    const auto at = doc.find("maintenance-router-" + name + ":\n      rule: ");
    if (at == std::string::npos) return "";
    const auto start = doc.find("rule: ", at) + 6;
    return doc.substr(start, doc.find('\n', start) - start);
  }
  // Keeps a missing file (nullopt) apart from an empty one, and reads in binary so that
  // comparisons are exact. An empty name reads config/.json.
  std::optional<std::string> file(const std::string& name) {
    std::ifstream in(workDir_ + "/config/" + name + ".json", std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Counts every entry in the folder whatever its name, so a leftover temporary file would be
  // noticed too.
  std::size_t fileCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(workDir_ + "/config")) ++count;
    return count;
  }

  // The expected body is the whole text, with its final line break.
  static void expectRefusal(const RawResponse& r, int status, const std::string& body) {
    EXPECT_EQ(r.status(), status);
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  }
  // A success carries no body and therefore no Content-Type. The body is printed on a wrong status
  // because it then holds the reason.
  static void expectOk(const RawResponse& r) {
    EXPECT_EQ(r.status(), 200) << r.body;
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("Content-Length"), "0");
    EXPECT_FALSE(r.header("Content-Type"));
  }

  std::string workDir_;
};

TEST_F(ApiTest, KeyCheckComesFirstAndChangesNothing) {
  // A valid body, so that only the key can be the cause of a refusal.
  const std::string body = R"({"name":"site.example"})";
  const std::pair<const char*, const char*> refused[] = {
      {"/api/enable", ""},
      {"/api/disable", "key=wrong"},
      {"/api/disable", "key=wrong&key=k3y+with%20spaces%26more"},  // the first value counts
      {"/api/disable", "key=k3y+with%20spaces%26more;x=1"},        // a ';' voids the piece
      {"/api/refresh", "key=k3y%20with%20spaces&more"},            // '&' must be escaped
      {"/api/append", "key=K3Y+with%20spaces%26more"},
  };
  for (const auto& [path, query] : refused) {
    expectRefusal(call(path, query, body), 400, "noa\n");
  }
  // Had one of the disable calls been let through, the route would be gone and a file would lie in
  // config.
  EXPECT_TRUE(routes("site.example"));
  EXPECT_EQ(fileCount(), 0u);

  // The same key, written with '+', with %20, or wholly in escapes, is accepted.
  for (const char* query : {"key=k3y+with+spaces%26more", "key=k3y%20with%20spaces%26more&key=x",
                            "x=%zz&key=%6B%33%79%20%77%69%74%68%20%73%70%61%63%65%73%26%6D%6F%72%65"}) {
    // In the second query the later key=x is ignored because the first value counts. In the third,
    // the broken escape in x=%zz voids its own piece only, and the key behind it is still read.
    expectOk(call("/api/enable", query, body));
  }
}

TEST_F(ApiTest, NoConfiguredKeyRefusesEverything) {
  // Replaces the service that SetUp started. An empty key in the query must not pass as equal to a
  // key that was never set, hence the "key=" case.
  startWithKey(std::nullopt);
  expectRefusal(call("/api/refresh", "key=", ""), 400, "noa\n");
  expectRefusal(call("/api/disable", "", R"({"name":"site.example"})"), 400, "noa\n");
  EXPECT_TRUE(routes("site.example"));
}

TEST_F(ApiTest, BadBodiesGetTheDecodersMessage) {
  const std::string bodies[] = {"", "   ", "not json", "[]", R"({"name":1})", R"({"name":"a","enable":"yes"})",
                                R"({"name":"a","hosts":"a"})", R"({"name":"a","hosts":[1]})"};
  for (const char* path : {"/api/append", "/api/enable", "/api/disable"}) {
    for (const auto& body : bodies) {
      const RawResponse r = call(path, body);
      EXPECT_EQ(r.status(), 400) << path << " " << body;
      // The text must come from the decoder: more than a bare line break, and neither of the two
      // fixed refusals.
      EXPECT_TRUE(r.body.size() > 1 && r.body.back() == '\n' && r.body != "bad request\n" && r.body != "noa\n")
          << path << " " << body << ": " << r.body;
    }
  }
  EXPECT_EQ(call("/api/append", "").body, "empty body: expected a JSON object\n");
  EXPECT_EQ(call("/api/enable", R"({"enable":"yes"})").body,
            "json: cannot unmarshal string into field \"enable\" of type bool\n");
  EXPECT_EQ(fileCount(), 0u);

  // Text after the first value is ignored.
  expectOk(call("/api/append", R"({"name":"x.example","hosts":["x.example"],"enable":true} and more)"));
  EXPECT_TRUE(routes("x.example"));
}

TEST_F(ApiTest, AppendAddsOrUpdatesTheFirstRecordOfAName) {
  // A new site with "enable" left out is added disabled.
  expectOk(call("/api/append", R"({"name":"new.example","hosts":["new.example"],"tls":true})"));
  EXPECT_FALSE(routes("new.example"));
  expectOk(call("/api/enable", R"({"name":"new.example"})"));
  EXPECT_EQ(ruleOf("new.example"), "Host(`new.example`)");
  // The match covers the whole router block, including the blank after "tls:". The record was
  // appended with TLS on, and that key is written without a value.
  EXPECT_NE(document().find("maintenance-router-new.example:\n      rule: Host(`new.example`)\n"
                            "      service: maintenance-service@file\n      middlewares: [\"maintenance-no-cache\"]\n"
                            "      priority: 9999\n      tls: \n"),
            std::string::npos);

  // An existing name takes the new hosts and enable flag; its name and TLS flag stay.
  expectOk(call("/api/append", R"({"NAME":"site.example","Hosts":["a.example","b.example"],"enable":true,"tls":false})"));
  EXPECT_EQ(ruleOf("site.example"), "Host(`a.example`) || Host(`b.example`)");
  EXPECT_EQ(*file("site.example"),
            "{\n \"name\": \"site.example\",\n \"hosts\": [\n  \"a.example\",\n  \"b.example\"\n ],\n"
            " \"enable\": true,\n \"tls\": true\n}");
  expectOk(call("/api/append", R"({"name":"site.example","hosts":["c.example"]})"));
  EXPECT_FALSE(routes("site.example"));  // "enable" left out disables it

  // Refusals.
  expectRefusal(call("/api/append", R"({"name":"e.example","hosts":[],"enable":true})"), 400, "bad request\n");
  // These bodies are well-formed JSON of the right types, so they get the fixed text instead of a
  // decoder message. An empty host list and one left out are treated alike.
  expectRefusal(call("/api/append", R"({"name":"","hosts":["h"],"enable":true})"), 400, "bad request\n");
  expectRefusal(call("/api/append", R"({"name":"n.example","enable":true})"), 400, "bad request\n");
  EXPECT_FALSE(file("e.example"));

  // One empty host is a host list all the same.
  expectOk(call("/api/append", R"({"name":"blank","hosts":[""],"enable":true})"));
  EXPECT_EQ(ruleOf("blank"), "Host(``)");
}

TEST_F(ApiTest, EnableAndDisableActOnTheFirstRecordOfAName) {
  // A name that is not in the list is no error: the answer is 200 and no file is written.
  expectOk(call("/api/disable", R"({"name":"missing.example"})"));
  EXPECT_EQ(fileCount(), 0u);

  expectOk(call("/api/disable", "{\"name\":\"" + kFixed + "\"}"));
  EXPECT_FALSE(routes(kFixed));
  EXPECT_TRUE(routes("site.example"));
  EXPECT_TRUE(file(kFixed));

  // No name looks up the empty name: nothing has it yet...
  expectOk(call("/api/disable", "{}"));
  // A body of null decodes to a record with an empty name, so it acts like {}.
  expectOk(call("/api/enable", "null"));
  EXPECT_FALSE(file(""));

  // ...until the view lists one. A reload also restores the fixed entry.
  db_.exec("INSERT INTO domains(d_name, d_tls) VALUES ('', 0)");
  // The new row is seen only after this load.
  expectOk(call("/api/refresh", ""));
  EXPECT_TRUE(routes(kFixed));
  EXPECT_TRUE(routes(""));
  expectOk(call("/api/disable", "null"));
  EXPECT_FALSE(routes(""));
  ASSERT_TRUE(file(""));  // "./config/.json"
  EXPECT_NE(file("")->find("\"enable\": false"), std::string::npos);
}

TEST_F(ApiTest, NamesThatCannotNameAFileAreRefused) {
  const std::string names[] = {"a/b", "../../etc/passwd", "a\\\\b", "nul\\u0000byte"};
  for (const auto& name : names) {
    for (const char* path : {"/api/append", "/api/enable", "/api/disable"}) {
      expectRefusal(call(path, "{\"name\":\"" + name + "\",\"hosts\":[\"h\"],\"enable\":true}"), 400,
                    "bad request\n");
    }
  }
  // A host with a NUL in it would be cut short in the proxy's rule.
  expectRefusal(call("/api/append", R"({"name":"ok.example","hosts":["good.example","bad\u0000.example"],"enable":true})"),
                400, "bad request\n");
  EXPECT_FALSE(routes("ok.example"));
  EXPECT_EQ(fileCount(), 0u);
  EXPECT_EQ(document().find("router-a/b"), std::string::npos);
}

TEST_F(ApiTest, FilesHoldTheJsonFormWithMode0644) {
  expectOk(call("/api/append", R"({"name":"a","hosts":["a","b"],"enable":true})"));
  EXPECT_EQ(*file("a"),
            "{\n \"name\": \"a\",\n \"hosts\": [\n  \"a\",\n  \"b\"\n ],\n \"enable\": true,\n \"tls\": false\n}");
  struct stat info {};
  ASSERT_EQ(::stat((workDir_ + "/config/a.json").c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  EXPECT_EQ(fileCount(), 1u);  // no temporary file is left behind

  expectOk(call("/api/disable", R"({"name":"a"})"));
  EXPECT_NE(file("a")->find("\"enable\": false"), std::string::npos);

  // A name as long as a file name may be still gets its file.
  const std::string longName(250, 'l');
  // 250 characters and the five of ".json" make 255, the usual limit for a file name on Linux. A
  // temporary name built by adding to the final one would not fit.
  expectOk(call("/api/append", "{\"name\":\"" + longName + "\",\"hosts\":[\"l.example\"],\"enable\":true}"));
  EXPECT_TRUE(file(longName).has_value());
  EXPECT_EQ(fileCount(), 2u);

  // Without the folder the change still stands, and nothing is written.
  fs::remove_all(workDir_ + "/config");
  expectOk(call("/api/append", R"({"name":"b.example","hosts":["b.example"],"enable":true})"));
  EXPECT_TRUE(routes("b.example"));
  EXPECT_FALSE(fs::exists(workDir_ + "/config"));
}

TEST_F(ApiTest, RefreshRestoresTheViewAndReportsAFailure) {
  // One change to a listed site and one added site: the load has to undo the first and drop the
  // second.
  expectOk(call("/api/disable", R"({"name":"site.example"})"));
  expectOk(call("/api/append", R"({"name":"extra.example","hosts":["extra.example"],"enable":true})"));
  EXPECT_FALSE(routes("site.example"));
  expectOk(call("/api/refresh", ""));
  EXPECT_TRUE(routes("site.example"));
  EXPECT_FALSE(routes("extra.example"));

  db_.stop();
  // Disabled before the failing refresh so that there is something to lose: if the failed load
  // touched the list, site.example would be routed again. The change itself succeeds here with the
  // database stopped.
  expectOk(call("/api/disable", R"({"name":"site.example"})"));
  const RawResponse r = call("/api/refresh", "");
  EXPECT_EQ(r.status(), 500);
  EXPECT_TRUE(r.body.starts_with("errore nella query: ")) << r.body;
  EXPECT_EQ(r.body.find("S3cret"), std::string::npos);
  EXPECT_FALSE(routes("site.example"));  // the list is as it was
}

TEST_F(ApiTest, AnyMethodAndExpectContinue) {
  // The method is not looked at, so even a GET with a body makes the change.
  for (const char* method : {"GET", "PUT", "DELETE", "PATCH"}) {
    const std::string body = R"({"name":"site.example"})";
    auto r = testing::exchange(port_, std::string(method) + " /api/disable?" + kKeyQuery +
                                          " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                                          std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status(), 200) << method;
  }
  // A refused key answers at once, without asking for the body, and closes.
  testing::RawConnection c(port_);
  // Announces 20 bytes but sends none, and gives no key. The 400 must come in place of 100
  // Continue. The connection then has to close, since bytes sent later would otherwise be taken
  // for the start of the next request.
  ASSERT_TRUE(c.send("POST /api/enable HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\nExpect: 100-continue\r\n\r\n"));
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 400);
  EXPECT_TRUE(c.waitForClose(3s));
}

}  // namespace
}  // namespace varnel
