// The status page over the wire: its files carry a policy that allows no
// inline code, its list is tagged and compressed, the last load's failure
// text goes only to the key, and with a read key a browser is asked for it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/raw_http.h"
#include "support/service_fixture.h"

namespace varnel {
namespace {

using StatusPageOverHttp = testing::ServiceFixture;

// Header lines given here go in raw after Connection: close, so each must bring its own "\r\n", as
// the callers' do.
std::string request(const std::string& path, const std::string& headers = "") {
  return testing::requestBytes("GET", path, "Connection: close\r\n" + headers);
}

TEST_F(StatusPageOverHttp, FilesCarryTheirPolicyAndTheListIsTaggedAndCompressed) {
  // The row goes in before the start, so that the first load has it. Its name is markup: an answer
  // that passed it on unescaped would hold a '<'.
  db_.exec("INSERT INTO domains(d_name, d_tls) VALUES ('<script>alert(1)</script>', 1)");
  ASSERT_TRUE(startService({{"VARNEL_KEY", "k"}}));

  const struct {
    std::string path;
    std::string contentType;
  } files[] = {
      {"/status", "text/html; charset=utf-8"},
      {"/status/status.js", "text/javascript; charset=utf-8"},
      {"/status/status.css", "text/css; charset=utf-8"},
      {"/status/icon.svg", "image/svg+xml"},
  };
  // Each file is asked for twice, plainly and then with the tag it came with. These requests are
  // counted: /status gets one 200 and one 304 here, which the metrics check at the end relies on.
  for (const auto& file : files) {
    const auto r = testing::exchange(port_, request(file.path));
    ASSERT_TRUE(r) << file.path;
    EXPECT_EQ(r->status(), 200) << file.path;
    EXPECT_EQ(r->header("Content-Type"), file.contentType);
    EXPECT_EQ(r->header("Content-Security-Policy"),
              "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
              "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r->header("Referrer-Policy"), "no-referrer");
    const auto tag = r->header("ETag");
    ASSERT_TRUE(tag);
    const auto again = testing::exchange(port_, request(file.path, "If-None-Match: " + *tag + "\r\n"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status(), 304) << file.path;
  }
  // The page itself: nothing inline for the policy to refuse, nothing from elsewhere.
  const auto page = testing::exchange(port_, request("/status"));
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("<script src=\"status/status.js\" defer></script>"), std::string::npos);
  // "<script>" is a tag with no src, so the script tag looked for above does not trip it.
  for (const std::string inline_ : {"<script>", "<style", " style=", " onclick=", " onload=", "http://", "https://"}) {
    EXPECT_EQ(page->body.find(inline_), std::string::npos) << inline_;
  }

  // The list: JSON, the hostile name escaped, gzip when asked for, 304 on its tag.
  const auto plain = testing::exchange(port_, request("/status/sites"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->header("Content-Type"), "application/json");
  // Checked on the raw bytes: JSON can write '<' as an escape, and parsing turns it back, so the
  // name below still equals the markup that was inserted.
  EXPECT_EQ(plain->body.find('<'), std::string::npos) << plain->body;
  const auto list = nlohmann::json::parse(plain->body);
  // Fatal, because the lines below index element 1 of a const value, where nlohmann::json does not
  // check the range.
  ASSERT_EQ(list["sites"].size(), 2u);
  EXPECT_EQ(list["sites"][1]["name"], "<script>alert(1)</script>");
  EXPECT_EQ(list["sites"][1]["tls"], true);
  const auto compressed = testing::exchange(port_, request("/status/sites", "Accept-Encoding: gzip\r\n"));
  ASSERT_TRUE(compressed);
  EXPECT_EQ(compressed->header("Content-Encoding"), "gzip");
  EXPECT_EQ(compressed->body.substr(0, 2), "\x1f\x8b");
  // The tag comes from the compressed answer and goes back with the same Accept-Encoding, so it is
  // the gzip form that is found unchanged.
  const auto unchanged = testing::exchange(
      port_, request("/status/sites", "Accept-Encoding: gzip\r\nIf-None-Match: " + *compressed->header("ETag") + "\r\n"));
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->status(), 304);

  // The list's version is told before any poll has made its document, and
  // grows with each change of the list.
  const auto stateNow = [&] {
    // Each call is one more /status/state request in the metrics: two through here and one made
    // directly below give the 3 expected there.
    const auto state = testing::exchange(port_, request("/status/state"));
    return state ? nlohmann::json::parse(state->body) : nlohmann::json();
  };
  // Nothing in this test has asked for /traefik yet, so the tag must still be empty; fetching the
  // document before this line would break the check.
  const auto first = stateNow();
  EXPECT_EQ(first["documentEtag"], "");
  ASSERT_TRUE(first["listVersion"].is_number_unsigned()) << first;
  EXPECT_GE(first["listVersion"].get<std::uint64_t>(), 1u);
  const std::string body = R"({"name":"new.example","hosts":["new.example"]})";
  // Written out by hand because request() makes only GETs. Content-Length must match the body
  // exactly, 46 bytes here, and the bearer token is the VARNEL_KEY given at the start.
  const auto appended = testing::exchange(port_, "POST /api/append HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                                 "Authorization: Bearer k\r\nContent-Length: " +
                                                     std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_TRUE(appended);
  ASSERT_EQ(appended->status(), 200);
  // One append is one step: a version of 1 before must be 2 now, neither unchanged nor counted
  // twice.
  EXPECT_EQ(stateNow()["listVersion"], first["listVersion"].get<std::uint64_t>() + 1);

  // The document's tag is there too, once a poll has made it.
  const std::string document = testing::fetchDocument(port_);
  const auto traefik = testing::exchange(port_, request("/traefik"));
  const auto state = testing::exchange(port_, request("/status/state"));
  ASSERT_TRUE(traefik && state);
  EXPECT_EQ(nlohmann::json::parse(state->body)["documentEtag"], *traefik->header("ETag"));

  // Counted in the metrics under their own paths, as every route is.
  const auto metrics = testing::exchange(port_, request("/metrics"));
  ASSERT_TRUE(metrics);
  // Traced through the test: /status gave 200 in the loop and again for the page, and 304 once;
  // /status/sites gave 200 plain and compressed. A request added above may change these numbers.
  for (const std::string sample : {"varnel_http_requests_total{path=\"/status\",code=\"200\"} 2",
                                   "varnel_http_requests_total{path=\"/status\",code=\"304\"} 1",
                                   "varnel_http_requests_total{path=\"/status/sites\",code=\"200\"} 2",
                                   "varnel_http_requests_total{path=\"/status/state\",code=\"200\"} 3"}) {
    // The newline ends the sample, so that a count of 2 does not match 20.
    EXPECT_NE(metrics->body.find(sample + "\n"), std::string::npos) << sample;
  }
}

TEST_F(StatusPageOverHttp, TheLastLoadsFailureTextGoesOnlyToTheApiKey) {
  ASSERT_TRUE(startService({{"VARNEL_KEY", "api-key"}}));
  // Dropped only once the service is up, so that the load at the start has its view and the
  // refresh is the first to fail: the one counted in "failed" below.
  db_.exec("DROP VIEW vw_maintenance_domains");
  const auto refresh = testing::exchange(port_, request("/api/refresh", "Authorization: Bearer api-key\r\n"));
  ASSERT_TRUE(refresh);
  ASSERT_EQ(refresh->status(), 500);

  // No read key is set, so each case is answered with 200; what differs is the word in "key" and
  // whether the failure text is there. A Basic header counts as no key at all, even with the right
  // password.
  const struct {
    std::string authorization;
    std::string key;
    bool toldWhy;
  } cases[] = {
      {"", "none", false},
      {"Authorization: Bearer wrong\r\n", "refused", false},
      {"Authorization: Basic OmFwaS1rZXk=\r\n", "none", false},  // ":api-key", not how the page sends it
      {"Authorization: Bearer api-key\r\n", "accepted", true},
  };
  for (const auto& c : cases) {
    const auto r = testing::exchange(port_, request("/status/state", c.authorization));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status(), 200);
    EXPECT_EQ(r->header("Cache-Control"), "no-store");
    const auto state = nlohmann::json::parse(r->body);
    EXPECT_EQ(state["key"], c.key) << c.authorization;
    // That the load failed, and how often, is told in each case; only the text depends on the key.
    EXPECT_EQ(state["load"]["lastOk"], false);
    EXPECT_EQ(state["load"]["failed"], 1);
    EXPECT_EQ(state["load"].contains("lastError"), c.toldWhy) << r->body;
    if (c.toldWhy) {
      EXPECT_NE(state["load"]["lastError"].get<std::string>().find("vw_maintenance_domains"), std::string::npos);
    }
  }
}

TEST_F(StatusPageOverHttp, WithAReadKeyABrowserIsAskedForItAndThePagesCallsAreNot) {
  ASSERT_TRUE(startService({{"VARNEL_READ_KEY", "read-key"}, {"VARNEL_KEY", "api-key"}}));
  // An empty challenge means WWW-Authenticate is not looked at. A Basic challenge makes a browser
  // show its prompt, a Bearer one does not.
  const struct {
    std::string path;
    std::string authorization;
    int status;
    std::string challenge;
  } cases[] = {
      {"/status", "", 401, "Basic realm=\"varnel\", charset=\"UTF-8\""},
      {"/status/sites", "", 401, "Basic realm=\"varnel\", charset=\"UTF-8\""},
      {"/status/status.js", "Basic b3BlcmF0b3I6d3Jvbmc=", 401, "Basic realm=\"varnel\", charset=\"UTF-8\""},  // operator:wrong
      {"/status/state", "Bearer wrong", 401, "Bearer realm=\"varnel\""},  // the page's own call: no prompt
      {"/status", "Basic b3BlcmF0b3I6cmVhZC1rZXk=", 200, ""},             // operator:read-key
      {"/status/sites", "Basic OnJlYWQta2V5", 200, ""},                     // :read-key
      {"/status/state", "Basic b3BlcmF0b3I6YXBpLWtleQ==", 200, ""},        // operator:api-key
      {"/status/state", "Bearer api-key", 200, ""},
      {"/traefik", "Basic b3BlcmF0b3I6cmVhZC1rZXk=", 401, "Bearer realm=\"varnel\""},  // programs use Bearer
      {"/api/refresh", "Basic b3BlcmF0b3I6YXBpLWtleQ==", 400, ""},  // the API never takes a browser's credentials
  };
  for (const auto& c : cases) {
    // With no authorization the header is left out altogether, not sent empty.
    const std::string header = c.authorization.empty() ? "" : "Authorization: " + c.authorization + "\r\n";
    const auto r = testing::exchange(port_, request(c.path, header));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status(), c.status) << c.path << " with '" << c.authorization << "'";
    if (!c.challenge.empty()) {
      EXPECT_EQ(r->header("WWW-Authenticate"), c.challenge) << c.path;
    }
  }
}

}  // namespace
}  // namespace varnel
