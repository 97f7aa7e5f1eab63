// A key for reading: with VARNEL_READ_KEY set, the document and the metrics
// want it (or the API key) as a bearer token; the API still wants its own.
#include <gtest/gtest.h>

#include "support/raw_http.h"
#include "support/service_fixture.h"

namespace varnel {
namespace {

using ReadKey = testing::ServiceFixture;

// Starts the service with two different keys and sends a table of requests, each with its path,
// its Authorization header and the status it must get. The metrics are read after the table, since
// their counters must match the refusals the table caused. The last steps search the metrics and
// both output streams for the keys. A second test gives an empty read key and expects reading to
// need none.
TEST_F(ReadKey, TheDocumentAndMetricsWantItAndTheApiDoesNotTakeIt) {
  db_.exec("INSERT INTO domains(d_name, d_tls) VALUES ('site.example', 1)");
  ASSERT_TRUE(startService({{"VARNEL_READ_KEY", "read-s3cret"}, {"VARNEL_KEY", "api-s3cret"}}));
  EXPECT_NE(service_->stdoutText().find("VARNEL_READ_KEY:  ********\n"), std::string::npos) << service_->stdoutText();

  const auto get = [&](const std::string& path, const std::string& authorization) {
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    // An empty string means no Authorization header at all, which is a different request from one
    // with an empty value.
    if (!authorization.empty()) request += "Authorization: " + authorization + "\r\n";
    return testing::exchange(port_, request + "\r\n");
  };
  struct Case {
    std::string path;
    std::string authorization;
    int status;
  };
  // The near misses matter most: a key one character short must fail, so a match on a prefix is
  // not enough. The scheme in lower case and extra spaces around the key must still pass. A case
  // added here with status 401 also changes the counts expected below.
  const Case cases[] = {
      {"/traefik", "", 401},
      {"/traefik", "Bearer wrong", 401},
      {"/traefik", "Bearer read-s3cre", 401},
      {"/traefik", "Basic cmVhZC1zM2NyZXQ=", 401},
      {"/traefik?key=read-s3cret", "", 401},  // the header only
      {"/traefik", "Bearer read-s3cret", 200},
      {"/traefik", "bearer  read-s3cret ", 200},
      {"/traefik", "Bearer api-s3cret", 200},  // the API key may read too
      {"/metrics", "", 401},
      {"/metrics", "Bearer read-s3cret", 200},
      {"/metrics", "Bearer api-s3cret", 200},
      {"/api/refresh", "Bearer read-s3cret", 400},  // reading only
      {"/api/refresh", "Bearer api-s3cret", 200},
  };
  for (const auto& c : cases) {
    const auto r = get(c.path, c.authorization);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status(), c.status) << c.path << " with '" << c.authorization << "'";
    if (c.status == 401) {
      EXPECT_EQ(r->header("WWW-Authenticate"), "Bearer realm=\"varnel\"");
      EXPECT_EQ(r->body, "unauthorized\n");
    }
    // Status 200 alone would not show that the list was served, so the site's route is looked for
    // too.
    if (c.path == "/traefik" && c.status == 200) {
      EXPECT_TRUE(testing::routesIn(r->body, "site.example"));
    }
  }
  // Neither key reaches the log or the metrics; the refusals are counted as such.
  const auto metrics = get("/metrics", "Bearer read-s3cret");
  ASSERT_TRUE(metrics);
  // The counts come from the table: five refusals on /traefik (no header, a wrong key, a short
  // key, Basic, and the key in the query) and one on /metrics. The query case counts under plain
  // /traefik, so the label leaves the query out.
  for (const std::string sample : {"varnel_http_requests_total{path=\"/traefik\",code=\"401\"} 5\n",
                                   "varnel_http_requests_total{path=\"/metrics\",code=\"401\"} 1\n"}) {
    EXPECT_NE(metrics->body.find(sample), std::string::npos) << sample << metrics->body;
  }
  for (const std::string& text : {metrics->body, service_->stderrText(), service_->stdoutText()}) {
    EXPECT_EQ(text.find("read-s3cret"), std::string::npos);
    EXPECT_EQ(text.find("api-s3cret"), std::string::npos);
  }
}

TEST_F(ReadKey, AnEmptyReadKeyLeavesReadingOpen) {
  db_.exec("INSERT INTO domains(d_name, d_tls) VALUES ('site.example', 1)");
  // The API key is set here, which shows that having one does not by itself close the document or
  // the metrics.
  ASSERT_TRUE(startService({{"VARNEL_READ_KEY", ""}, {"VARNEL_KEY", "k"}}));
  EXPECT_TRUE(routes("site.example"));
  // No key is handed to this request, nor to the check of the route above.
  const auto r = testing::exchange(port_, testing::getRequest("/metrics"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 200);
}

}  // namespace
}  // namespace varnel
