// The maintenance page's listener, spoken to in raw HTTP: every method and
// path gets the maintenance answer, by the request's Host; an operator's
// template is checked at start and read again on SIGHUP and when it changes.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>

#include "base/utc_time.h"
#include "support/eventually.h"
#include "support/service_fixture.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;

// Fixture for the tests below, which run a service with two listeners: the inherited port_ takes
// the API calls that change what is in maintenance, and pagePort_ shows what a visitor then gets.
// The rows go in before the service starts, because its first load reads them and the default
// interval of an hour brings no timed reload during a test.
class Page : public testing::ServiceFixture {
 protected:
  // The second name is "bücher.example" in UTF-8. Its literal is split after \xBC because a hex
  // escape takes every hex digit that follows, and the "c" of "cher" is one.
  void SetUp() override {
    db_.exec("INSERT INTO domains(d_name, d_tls) VALUES ('shop.example', 1), ('b\xC3\xBC" "cher.example', 0)");
  }
  // emplace leaves a key that is already there, so a test's own value wins: {"VARNEL_INTERVAL",
  // "1s"} replaces the hour. Returns true only once the page listener has been announced on
  // standard output, so visit() can follow at once.
  bool start(std::map<std::string, std::string> env = {}) {
    env.emplace("VARNEL_KEY", "k");
    env.emplace("VARNEL_INTERVAL", "1h");
    env.emplace("VARNEL_PAGE_LISTEN", "127.0.0.1:" + std::to_string(pagePort_));
    return startService(env) && service_->waitForStdout("Maintenance page listening at  127.0.0.1:");
  }
  // Set head for a HEAD request: its answer may carry a Content-Length with no body behind it.
  std::optional<testing::RawResponse> visit(const std::string& request, bool head = false) {
    return testing::exchange(pagePort_, request, head);
  }
  unsigned short pagePort_ = testing::freePort();
};

// The steps share one service and build on each other: shop.example stays in maintenance through
// the API's change until the disable near the end, so the checks of the generic page for it must
// come last.
TEST_F(Page, EveryMethodAndPathGetsTheMaintenanceAnswerOfTheHostsSite) {
  // A site the view does not have, put in maintenance until a time: then it is back.
  db_.exec("DELETE FROM domains WHERE d_name = 'shop.example'");
  ASSERT_TRUE(start());
  // Gives 0 when there was no answer, so the caller's comparison with 200 fails; ASSERT_TRUE can't
  // be used in a lambda that returns a value.
  const auto api = [&](const std::string& endpoint, const std::string& body) {
    const auto r = testing::exchange(port_, "POST /api/" + endpoint + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k\r\n"
                                            "Connection: close\r\nContent-Length: " +
                                                std::to_string(body.size()) + "\r\n\r\n" + body);
    return r ? r->status() : 0;
  };
  // Formatted once and kept, since the JSON answer further down is compared with this very text.
  const std::string until = formatRfc3339(std::chrono::system_clock::now() + 2h);
  ASSERT_EQ(api("append", R"({"name":"shop.example","hosts":["shop.example"],"enable":true,"until":")" + until +
                              R"(","message":"New checkout"})"),
            200);

  // Targets that a router might normalise, reject or treat apart: dot segments, percent-encoded
  // dots, a double slash and the asterisk form. The Host differs from the site's name in case and
  // carries a port, and must still match.
  for (const char* head : {"GET / HTTP/1.1", "GET /cart HTTP/1.1", "POST /api/orders?id=7 HTTP/1.1",
                           "DELETE //a/../b HTTP/1.1", "PUT /%2e%2e/x HTTP/1.0", "OPTIONS * HTTP/1.1"}) {
    const auto r = visit(std::string(head) + "\r\nHost: SHOP.example:443\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
    ASSERT_TRUE(r) << head;
    EXPECT_EQ(r->status(), 503) << head;
    // Two hours are 7200 seconds, and the time left only shrinks, so 7200 is the ceiling; ten
    // seconds are allowed for a slow run. A missing header reads as 0 and fails the lower bound.
    const int retryAfter = std::stoi(r->header("Retry-After").value_or("0"));
    EXPECT_GT(retryAfter, 7190) << head;
    EXPECT_LE(retryAfter, 7200) << head;
    EXPECT_EQ(r->header("Cache-Control"), "no-store");
    EXPECT_EQ(r->header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(r->body.find("<h1>shop.example is in maintenance</h1>"), std::string::npos) << head;
    EXPECT_NE(r->body.find("<p class=\"message\">New checkout</p>"), std::string::npos);
    EXPECT_NE(r->body.find("in about 2 hours"), std::string::npos);
  }
  // An upload larger than the API takes still gets the page, in either framing.
  const std::string upload(3 * 1024 * 1024, 'u');
  // Chunk sizes are written in hexadecimal: 3 * 1024 * 1024 bytes give "300000". The upload goes
  // as one chunk, ended by the chunk of size 0.
  char chunkSize[32];
  std::snprintf(chunkSize, sizeof chunkSize, "%zx", upload.size());
  for (const std::string& framed :
       {"Content-Length: " + std::to_string(upload.size()) + "\r\n\r\n" + upload,
        "Transfer-Encoding: chunked\r\n\r\n" + std::string(chunkSize) + "\r\n" + upload + "\r\n0\r\n\r\n"}) {
    const auto r = visit("POST /upload HTTP/1.1\r\nHost: shop.example\r\n" + framed);
    ASSERT_TRUE(r) << framed.substr(0, 30);
    EXPECT_EQ(r->status(), 503) << framed.substr(0, 30);
    EXPECT_NE(r->body.find("<h1>shop.example is in maintenance</h1>"), std::string::npos);
  }
  // JSON for a client that prefers it; HEAD gets the head alone.
  const auto json = visit("GET /x HTTP/1.1\r\nHost: shop.example\r\nAccept: application/json\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(json);
  EXPECT_EQ(json->header("Content-Type"), "application/json");
  EXPECT_EQ(json->body, R"({"name":"shop.example","message":"New checkout","until":")" + until + R"("})");
  const auto head = visit("HEAD /x HTTP/1.1\r\nHost: shop.example\r\nConnection: close\r\n\r\n", true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status(), 503);
  EXPECT_TRUE(head->body.empty());
  EXPECT_TRUE(head->header("Content-Length"));
  // The site's host is in Unicode; clients send its IDNA form. No end, no Retry-After.
  for (const char* host : {"xn--bcher-kva.example", "XN--BCHER-KVA.EXAMPLE:80"}) {
    const auto r = visit(std::string("GET / HTTP/1.1\r\nHost: ") + host + "\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(r) << host;
    // The page shows the name as the view has it, in Unicode, not the xn-- form the client sent.
    EXPECT_NE(r->body.find("<h1>b\xC3\xBC" "cher.example is in maintenance</h1>"), std::string::npos) << host;
    EXPECT_FALSE(r->header("Retry-After")) << host;
  }
  // The view keeps it in maintenance: a change's end there is not when it is back.
  ASSERT_EQ(api("enable", R"({"name":"b\u00fccher.example","until":")" + until + R"("})"), 200);
  const auto kept = visit("GET / HTTP/1.1\r\nHost: xn--bcher-kva.example\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->header("Retry-After"));
  EXPECT_EQ(kept->body.find("It will be back"), std::string::npos);
  // An unknown host, the maintenance host and a disabled site: the generic page.
  const auto disabled = testing::exchange(port_, "POST /api/disable HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k\r\n"
                                                 "Connection: close\r\nContent-Length: 23\r\n\r\n"
                                                 R"({"name":"shop.example"})");
  ASSERT_TRUE(disabled && disabled->status() == 200);
  for (const std::string& host : {std::string("unknown.example"), std::string(VARNEL_TEST_MAINTENANCE_HOST), std::string("shop.example")}) {
    const auto r = visit("GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(r) << host;
    EXPECT_EQ(r->status(), 503);
    EXPECT_NE(r->body.find("<h1>This site is in maintenance</h1>"), std::string::npos) << host;
    // The generic page names no site, not even the disabled one that was asked for.
    EXPECT_EQ(r->body.find("shop"), std::string::npos) << host;
  }
  // The main listener is as it was.
  EXPECT_EQ(testing::exchange(port_, testing::getRequest("/cart"))->status(), 404);
}

TEST_F(Page, AnOperatorsTemplateIsCheckedAtStartAndReadAgainOnHangupAndWhenItChanges) {
  const std::string dir = testing::makeTempDir();
  const std::string path = dir + "/page.html";
  std::ofstream(path) << "<p>{{nom}}</p>";
  {
    auto service = testing::ServiceProcess::start(
        {.env = {{"VARNEL_CNNSTR", db_.connectionString()}, {"VARNEL_LISTEN", "127.0.0.1:" + std::to_string(port_)},
                 {"VARNEL_PAGE_TEMPLATE", path}}});
    ASSERT_TRUE(db_.port() != 0 || db_.start());
  }
  ASSERT_TRUE(db_.start());
  // Must run before the file at path is overwritten with a valid template: it still holds {{nom}},
  // a placeholder the service doesn't know. No page listener is configured here, yet a bad
  // template still ends the start with exit code 1.
  for (const std::string& bad : {path, dir + "/missing.html"}) {
    auto service = testing::ServiceProcess::start(
        {.env = {{"VARNEL_CNNSTR", db_.connectionString()}, {"VARNEL_LISTEN", "127.0.0.1:" + std::to_string(port_)},
                 {"VARNEL_PAGE_TEMPLATE", bad}}});
    EXPECT_EQ(service->waitForExit(), 1) << bad;
    EXPECT_NE(service->stderrText().find("invalid page template: "), std::string::npos) << service->stderrText();
  }
  std::ofstream(path) << "<h1>{{name}} ({{host}})</h1><p>{{message}}</p><i>{{until}}</i>";
  // The short interval is for the last step, where a change has to be noticed without a signal.
  ASSERT_TRUE(start({{"VARNEL_PAGE_TEMPLATE", path}, {"VARNEL_INTERVAL", "1s"}}));
  const auto get = [&] {
    const auto r = visit("GET / HTTP/1.1\r\nHost: shop.example\r\nConnection: close\r\n\r\n");
    return r ? r->body : "<no answer>";
  };
  // This site comes from the view, with no message or end, so those two placeholders become empty
  // text.
  EXPECT_EQ(get(), "<h1>shop.example (shop.example)</h1><p></p><i></i>");
  // The temporary stream closes at the end of the statement, so the whole file is on disk before
  // the signal goes out.
  std::ofstream(path) << "<h1>{{name}}</h1>";
  service_->signal(SIGHUP);
  EXPECT_TRUE(testing::eventually([&] { return get() == "<h1>shop.example</h1>"; }));
  std::ofstream(path) << "<h1>{{nope}}</h1>";
  service_->signal(SIGHUP);
  // Waiting for the log line proves the bad template has been tried; without it, the next check
  // could pass merely because the reload hadn't happened yet.
  EXPECT_TRUE(testing::eventually([&] {
    return service_->stderrText().find("page: template reload failed: ") != std::string::npos;
  }));
  EXPECT_EQ(get(), "<h1>shop.example</h1>");
  EXPECT_NE(service_->stdoutText().find("VARNEL_PAGE_TEMPLATE:  " + path), std::string::npos);

  // Without a signal (there is none on Windows), a change is seen within the interval.
  std::ofstream(path) << "<h2>{{name}} again</h2>";
  // The last template read was refused, so this also shows that a refusal doesn't stop later
  // changes from being picked up. Five seconds leave room for several one-second intervals.
  EXPECT_TRUE(testing::eventually([&] { return get() == "<h2>shop.example again</h2>"; }, 5s, 100ms)) << get();
}

}  // namespace
}  // namespace varnel
