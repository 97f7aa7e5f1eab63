// The maintenance page: which site a Host names, what each answer says and
// carries, the operator's template, and what the page never reveals.
#include "page/maintenance_page.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <fstream>

#include "base/bounds.h"
#include "domains/site_change.h"
#include "http/content_negotiation.h"
#include "page/page_template.h"
#include "page/page_text.h"
#include "support/service_process.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;

// A fixed present, 02:00 UTC; the shop's note ends 2 hours and 30 seconds later, at 04:00:30.
const UtcTime kNow = fromCivil({2026, 12, 18, 2, 0, 0, 0});

std::string header(const Response& r, std::string_view name) {
  for (const auto& [key, value] : r.headers) {
    if (key == name) return value;
  }
  const std::string lines = r.shared ? r.shared->headerLines : "";
  const std::string wanted = std::string(name) + ": ";
  const auto at = lines.find(wanted);
  if (at == std::string::npos) return "<none>";
  const auto end = lines.find("\r\n", at);
  return lines.substr(at + wanted.size(), end - at - wanted.size());
}

class MaintenancePageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Records records = DomainList::startNew();
    auto note = std::make_shared<const ChangeNote>(
        ChangeNote{"one", kNow - 1h, kNow + 2h + 30s, "<script>alert(1)</script> back \u202e soon"});
    records.push_back(std::make_shared<const Domain>(Domain{"shop", {"shop.example", "www.shop.example"}, true, true, note}));
    records.push_back(std::make_shared<const Domain>(Domain{"b\xC3\xBC" "cher", {"b\xC3\xBC" "cher.example"}, true, false}));
    records.push_back(std::make_shared<const Domain>(Domain{"off", {"off.example"}, false, false}));
    records.push_back(std::make_shared<const Domain>(Domain{"second", {"shop.example"}, true, false}));
    records.push_back(std::make_shared<const Domain>(Domain{"dotted", {"Dotted.example."}, true, false}));
    list_.replace(records);
  }
  Response ask(std::string host, std::string accept = "text/html,*/*;q=0.8") {
    Request r;
    r.host = std::move(host);
    r.accept = std::move(accept);
    return page_.answer(r);
  }

  DomainList list_;
  UtcTime now_ = kNow;
  // The page is built before SetUp fills list_, and its clock reads now_ on each call, so a test
  // moves time by assigning now_. Both members are declared above the page, so they exist before
  // it and outlive it.
  MaintenancePage page_{list_, nullptr, [this] { return now_; }};
};

TEST_F(MaintenancePageTest, TheHostNamesTheFirstEnabledSiteInEveryFormAndOthersGetTheGenericPage) {
  const struct {
    std::string host;
    const char* title;
  } cases[] = {
      {"shop.example", "shop is in maintenance"},
      {"WWW.Shop.Example:8443", "shop is in maintenance"},
      {"b\xC3\xBC" "cher.example", "b\xC3\xBC" "cher is in maintenance"},
      {"XN--BCHER-KVA.example", "b\xC3\xBC" "cher is in maintenance"},
      // A trailing dot on either side, as the proxy's Host rule takes it.
      {"shop.example.", "shop is in maintenance"},
      {"www.shop.example.:443", "shop is in maintenance"},
      {"dotted.example", "dotted is in maintenance"},
      {"DOTTED.example.", "dotted is in maintenance"},
      {"dotted.example..", "dotted is in maintenance"},
      {"shop.example..", "This site is in maintenance"},
      {"b\xC3\xBC" "cher.example.", "b\xC3\xBC" "cher is in maintenance"},
      {".", "This site is in maintenance"},
      {maintenanceHost + ".", "This site is in maintenance"},
      {"off.example", "This site is in maintenance"},      // a disabled site
      {"unknown.example", "This site is in maintenance"},
      {maintenanceHost, "This site is in maintenance"},     // the maintenance host itself
      {"", "This site is in maintenance"},
      {"[::1]:80", "This site is in maintenance"},
      {"shop.example:80:90", "This site is in maintenance"},
  };
  for (const auto& c : cases) {
    const Response r = ask(c.host);
    EXPECT_EQ(r.status, 503u) << c.host;
    ASSERT_TRUE(r.shared) << c.host;
    EXPECT_NE(r.shared->body.find(std::string("<title>") + c.title + "</title>"), std::string::npos)
        << c.host << "\n" << r.shared->body;
    EXPECT_EQ(header(r, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(header(r, "Cache-Control"), "no-store");
    EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(header(r, "Referrer-Policy"), "no-referrer");
    EXPECT_NE(header(r, "Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
    EXPECT_EQ(header(r, "Content-Security-Policy").find("script-src"), std::string::npos) << "no script at all";
  }
}

TEST_F(MaintenancePageTest, RetryAfterCountsDownToTheEndAndTheWordsFollow) {
  Response r = ask("shop.example");
  EXPECT_EQ(header(r, "Retry-After"), "7230");
  EXPECT_NE(r.shared->body.find(">in about 2 hours</time>, on Friday 18 December 2026, 04:00 UTC."), std::string::npos)
      << r.shared->body;
  const auto first = r.shared;
  now_ += 10s;
  r = ask("shop.example");
  EXPECT_EQ(header(r, "Retry-After"), "7220");
  EXPECT_EQ(r.shared, first) << "the same words: the same answer, made once";
  now_ = kNow + 2h;
  r = ask("shop.example");
  EXPECT_NE(r.shared->body.find(">in less than a minute</time>"), std::string::npos);
  now_ = kNow + 2h + 30s - std::chrono::milliseconds(1);
  EXPECT_EQ(header(ask("shop.example"), "Retry-After"), "1");
  // No end, no Retry-After.
  EXPECT_EQ(header(ask("b\xC3\xBC" "cher.example"), "Retry-After"), "<none>");
  EXPECT_EQ(header(ask("unknown.example"), "Retry-After"), "<none>");

  // A change's end after which the view keeps the site in maintenance is
  // not when it is back: no time is told, in any form.
  auto note = std::make_shared<const ChangeNote>(ChangeNote{"one", kNow, kNow + 1h, "soon"});
  Domain kept{"kept", {"kept.example"}, true, false, note};
  kept.outlastsChange = true;
  list_.replace({std::make_shared<const Domain>(kept)});
  r = ask("kept.example");
  EXPECT_EQ(header(r, "Retry-After"), "<none>");
  EXPECT_EQ(r.shared->body.find("It will be back"), std::string::npos);
  EXPECT_NE(r.shared->body.find("it will be back soon"), std::string::npos);
  EXPECT_EQ(ask("kept.example", "application/json").shared->body, R"({"name":"kept","message":"soon"})");
}

// What is kept ready stays within its count and its bytes, whichever comes
// first; the answers past it are made afresh each time, and still right.
TEST_F(MaintenancePageTest, AnswersKeptReadyStayWithinTheirCountAndBytes) {
  const std::size_t oneAnswer = [&] {
    const Response r = ask("off.example");  // the generic page, about as large as a site's
    return r.shared->headerLines.size() + r.shared->body.size();
  }();
  const struct {
    const char* bound;
    std::size_t answers, bytes;
  } cases[] = {
      {"one answer", 1, std::size_t(1) << 30},
      {"a budget of one and a half answers", 100, oneAnswer * 3 / 2},
  };
  for (const auto& c : cases) {
    const MaintenancePage page{list_, nullptr, [this] { return now_; }, {}, c.answers, c.bytes};
    const auto ask = [&](const char* host) {
      Request r;
      r.host = host;
      r.accept = "text/html";
      return page.answer(r).shared;
    };
    const auto first = ask("shop.example");
    EXPECT_EQ(ask("SHOP.example:80"), first) << c.bound << ": the same host, kept";
    const auto other = ask("b\xC3\xBC" "cher.example");
    ASSERT_NE(other->body.find("b\xC3\xBC" "cher is in maintenance"), std::string::npos) << c.bound;
    EXPECT_NE(ask("b\xC3\xBC" "cher.example"), other) << c.bound << ": past the bound, made afresh";
    EXPECT_EQ(ask("shop.example"), first) << c.bound << ": what was kept stays";
  }
}

// With a runner, a version is indexed there, never on the visitor's thread:
// visitors wait for it, one job serves them all, and one who leaves is not
// answered.
TEST_F(MaintenancePageTest, AVersionIsIndexedOffTheVisitorsThreadForEveryoneWaiting) {
  std::vector<std::function<void()>> jobs;
  const MaintenancePage page{list_, nullptr, [this] { return now_; },
                             [&](std::function<void()> job) { jobs.push_back(std::move(job)); }};
  std::vector<std::string> answered;
  const auto visit = [&](const char* host) {
    Request r;
    r.host = host;
    r.accept = "text/html";
    return page.serve(r, [&answered, host](Response response) {
      answered.push_back(std::string(host) + (response.shared->body.find("<title>This site") == std::string::npos
                                                  ? " named"
                                                  : " generic"));
    });
  };
  visit("shop.example");
  const Abandon leaving = visit("b\xC3\xBC" "cher.example");
  visit("late.example");
  EXPECT_TRUE(answered.empty()) << "nothing was indexed on this thread";
  EXPECT_EQ(page.waiting(), 3u);
  ASSERT_EQ(jobs.size(), 1u) << "one job for every visitor waiting";
  leaving();
  // The list moves on before the job runs: the job indexes the newest version.
  Records records = *list_.snapshot();
  records.push_back(std::make_shared<const Domain>(Domain{"late", {"late.example"}, true, false}));
  list_.replace(records);
  const auto run = [&jobs](std::size_t i) {
    const std::function<void()> job = std::move(jobs[i]);  // the job may hand over another
    job();
  };
  run(0);
  EXPECT_EQ(answered, (std::vector<std::string>{"shop.example named", "late.example named"}));
  EXPECT_EQ(page.waiting(), 0u);
  // A batch a job: it comes back for the next, so that it holds the runner
  // no longer than one index takes, and finds none.
  ASSERT_EQ(jobs.size(), 2u);
  run(1);
  EXPECT_EQ(jobs.size(), 2u);

  // Indexed: answered at once, with no job.
  visit("nobody.example");
  EXPECT_EQ(answered.back(), "nobody.example generic");
  EXPECT_EQ(jobs.size(), 2u);
}

TEST_F(MaintenancePageTest, AHostileNameAndMessageAreTextAndJsonIsForWhoPrefersIt) {
  const Response html = ask("shop.example");
  EXPECT_EQ(html.shared->body.find("<script>"), std::string::npos);
  EXPECT_NE(html.shared->body.find("&lt;script&gt;alert(1)&lt;/script&gt; back U+202E soon"), std::string::npos);
  const Response json = ask("shop.example", "application/json");
  EXPECT_EQ(header(json, "Content-Type"), "application/json");
  EXPECT_EQ(json.shared->body,
            "{\"name\":\"shop\",\"message\":\"\\u003cscript\\u003ealert(1)\\u003c/script\\u003e back \xE2\x80\xAE soon\","
            "\"until\":\"2026-12-18T04:00:30Z\"}");
  EXPECT_EQ(ask("unknown.example", "application/json").shared->body, "{}");
  EXPECT_EQ(ask("b\xC3\xBC" "cher.example", "application/json").shared->body, "{\"name\":\"b\xC3\xBC" "cher\"}");
  // Nothing of another site, of the list or of the service.
  for (const std::string& body : {html.shared->body, json.shared->body}) {
    for (const char* other : {"off", "second", "b\xC3\xBC" "cher", "www.shop", "varnel", "one"}) {
      EXPECT_EQ(body.find(other), std::string::npos) << other;
    }
  }

  // The page lays out the message's own lines.
  auto note = std::make_shared<const ChangeNote>(ChangeNote{"one", kNow, std::nullopt, "Back at four.\nYour basket is safe."});
  list_.replace({std::make_shared<const Domain>(Domain{"lines", {"lines.example"}, true, false, note})});
  EXPECT_NE(ask("lines.example").shared->body.find("<p class=\"message\">Back at four.\nYour basket is safe.</p>"),
            std::string::npos);
}

TEST(ContentNegotiation, JsonOnlyWhenPreferred) {
  const struct {
    const char* accept;
    bool json;
  } cases[] = {
      {"", false},
      {"application/json", true},
      {"Application/JSON; charset=utf-8", true},
      {"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", false},
      {"application/json, text/html", false},  // a tie: the page
      {"application/json, text/html;q=0.5", true},
      {"application/*", true},
      {"*/*", false},
      {"text/*;q=0.1, application/json;q=0.2", true},
      {"application/json;q=0", false},
      {"application/json;q=abc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(prefersJson(c.accept), c.json) << c.accept;
}

TEST(PageTemplate, PlaceholdersAreFilledEscapedAndAnUnknownOneIsRefused) {
  const auto page = PageTemplate::parse("<h1>{{name}}</h1><p>{{message}}</p>{{host}} {{until}} {{retry_after}}{{name}}");
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->usesRetryAfter());
  EXPECT_EQ(page->render({.name = "<i>", .host = "a.example", .message = "\"m\"&", .until = "2030", .retryAfter = "9"}),
            "<h1>&lt;i&gt;</h1><p>&quot;m&quot;&amp;</p>a.example 2030 9&lt;i&gt;");
  EXPECT_EQ(page->render({.name = "a\nb", .host = "", .message = "one\ntwo", .until = "", .retryAfter = ""}), "<h1>aU+000Ab</h1><p>one\ntwo</p>  aU+000Ab");
  for (const char* bad : {"{{nom}}", "{{ name }}", "x {{name", "{{}}"}) {
    const auto parsed = PageTemplate::parse(bad);
    EXPECT_FALSE(parsed) << bad;
  }
  EXPECT_NE(PageTemplate::parse("{{nom}}").error().message().find("unknown placeholder {{nom}}"), std::string::npos);
  EXPECT_FALSE(PageTemplate::parse("{{name}}")->usesRetryAfter());
}

// The file is read no further than its bound: a template path that names
// a device or a file that never ends is refused, not read into memory.
TEST(PageTemplate, AFileIsReadNoFurtherThanItsBound) {
  const std::string dir = testing::makeTempDir();
  const std::string path = dir + "/page.html";
  std::ofstream(path, std::ios::binary) << std::string(bounds::kPageTemplateBytes, 'x');
  EXPECT_TRUE(PageTemplateSource::load(path));
  std::ofstream(path, std::ios::binary) << std::string(bounds::kPageTemplateBytes + 1, 'x');
  const auto larger = PageTemplateSource::load(path);
  ASSERT_FALSE(larger);
  EXPECT_EQ(larger.error().message(), path + " is larger than 1 MiB");
  const auto endless = PageTemplateSource::load("/dev/zero");
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().message(), "/dev/zero is larger than 1 MiB");
}

// Looked at every interval: read again only when the file changed, and a
// file that does not load is not read again until it changes once more.
TEST(PageTemplate, ReadAgainOnlyWhenTheFileChanges) {
  const std::string path = testing::makeTempDir() + "/page.html";
  std::ofstream(path) << "<p>{{name}}</p>";
  auto source = PageTemplateSource::load(path);
  ASSERT_TRUE(source);
  const auto first = (*source)->generation();
  EXPECT_EQ((*source)->reloadIfChanged(), std::nullopt);

  std::ofstream(path) << "<p>{{nope}} x</p>";
  const auto refused = (*source)->reloadIfChanged();
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok());
  EXPECT_EQ((*source)->reloadIfChanged(), std::nullopt) << "a bad file is not read again until it changes";
  EXPECT_EQ((*source)->generation(), first);

  std::remove(path.c_str());
  const auto gone = (*source)->reloadIfChanged();
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->ok());
  std::ofstream(path) << "<b>{{host}}</b>";
  const auto back = (*source)->reloadIfChanged();
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->ok()) << back->message();
  EXPECT_GT((*source)->generation(), first);
  EXPECT_EQ((*source)->current()->render({"n", "a.example", "", "", ""}), "<b>a.example</b>");
}

TEST(PageText, TimesAsPeopleSayThem) {
  EXPECT_EQ(writtenOut(fromCivil({2026, 12, 18, 4, 5, 0, 0})), "Friday 18 December 2026, 04:05 UTC");
  EXPECT_EQ(writtenOut(fromCivil({1970, 1, 1, 0, 0, 0, 0})), "Thursday 1 January 1970, 00:00 UTC");
  EXPECT_EQ(inAbout(kNow + 30s, kNow), "in less than a minute");
  EXPECT_EQ(inAbout(kNow + 1min, kNow), "in about 1 minute");
  EXPECT_EQ(inAbout(kNow + 89min, kNow), "in about 89 minutes");
  EXPECT_EQ(inAbout(kNow + 90min, kNow), "in about 2 hours");
  EXPECT_EQ(inAbout(kNow + 47h, kNow), "in about 47 hours");
  EXPECT_EQ(inAbout(kNow + 72h, kNow), "in about 3 days");
  EXPECT_EQ(secondsUntil(kNow + std::chrono::milliseconds(1), kNow), 1);
  EXPECT_EQ(secondsUntil(kNow - 5s, kNow), 1);
  EXPECT_EQ(htmlText("a\xFF<\x01"), "a\xEF\xBF\xBD&lt;U+0001");
  // A message keeps the lines its writer gave it; a name shows them.
  EXPECT_EQ(htmlMessage("one\r\ntwo\n\tthree\x01 \u202e<"), "one\r\ntwo\n\tthreeU+0001 U+202E&lt;");
  EXPECT_EQ(htmlText("one\ntwo\t"), "oneU+000AtwoU+0009");
}

}  // namespace
}  // namespace varnel
