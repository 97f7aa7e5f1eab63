// The document handler: one render per version of the list, gzip when
// asked, entity tags and 304. The concurrent test is meant to run under
// ThreadSanitizer as well.
#include "document/document_handler.h"

#include <gtest/gtest.h>

#include <libdeflate.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "document/traefik_document.h"
#include "support/logged_lines.h"

namespace varnel {
namespace {

std::string header(const Response& response, std::string_view name) {
  const std::string& lines = response.shared->headerLines;
  const auto at = lines.find(std::string(name) + ": ");
  if (at == std::string::npos) return "";
  const auto start = at + name.size() + 2;
  return lines.substr(start, lines.find("\r\n", start) - start);
}

std::string gunzip(const std::string& compressed, std::size_t size) {
  std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> decompressor(
      libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
  std::string out(size, '\0');
  std::size_t got = 0;
  if (libdeflate_gzip_decompress(decompressor.get(), compressed.data(), compressed.size(), out.data(), out.size(),
                                 &got) != LIBDEFLATE_SUCCESS) {
    return "<not gzip>";
  }
  out.resize(got);
  return out;
}

Records sites(int count, bool tls = false) {
  Records records = DomainList::startNew();
  for (int i = 0; i < count; ++i) {
    const std::string name = "site-" + std::to_string(i) + ".example.com";
    records.push_back(std::make_shared<const Domain>(Domain{name, {name}, true, tls}));
  }
  return records;
}

Request poll(std::string acceptEncoding = "", std::string ifNoneMatch = "") {
  Request request;
  request.acceptEncoding = std::move(acceptEncoding);
  request.ifNoneMatch = std::move(ifNoneMatch);
  return request;
}

TEST(DocumentHandler, GzipWhenAskedAndTheSameBytesOtherwise) {
  DomainList list;
  list.replace(sites(2000));
  const DocumentHandler handler(list);

  const Response plain = handler.serve(poll());
  ASSERT_TRUE(plain.shared);
  EXPECT_EQ(plain.status, 200u);
  EXPECT_EQ(plain.shared->body, renderDocument(*list.snapshot()));
  EXPECT_EQ(header(plain, "Content-Type"), "text/yaml; charset=utf-8");
  EXPECT_EQ(header(plain, "Vary"), "Accept-Encoding");
  EXPECT_EQ(header(plain, "Content-Encoding"), "");

  const Response gzip = handler.serve(poll("gzip, deflate, br"));
  ASSERT_TRUE(gzip.shared);
  EXPECT_EQ(header(gzip, "Content-Encoding"), "gzip");
  EXPECT_EQ(header(gzip, "Vary"), "Accept-Encoding");
  EXPECT_EQ(header(gzip, "Content-Type"), "text/yaml; charset=utf-8");
  EXPECT_LT(gzip.shared->body.size(), plain.shared->body.size() / 10);
  EXPECT_EQ(gunzip(gzip.shared->body, plain.shared->body.size()), plain.shared->body);
  EXPECT_EQ(header(gzip, "ETag"), header(plain, "ETag").substr(0, 17) + "-gzip\"");

  // Every poll of a version shares the one rendering.
  EXPECT_EQ(handler.serve(poll()).shared, plain.shared);
  EXPECT_EQ(handler.serve(poll("gzip")).shared, gzip.shared);

  // So does every poll after a reload that found the same rows.
  list.replace(sites(2000));
  EXPECT_EQ(handler.serve(poll()).shared, plain.shared);
  EXPECT_EQ(handler.serve(poll("gzip")).shared, gzip.shared);
}

TEST(DocumentHandler, TheTagFollowsTheBytesAndAMatchGets304) {
  DomainList list;
  list.replace(sites(3));
  const DocumentHandler handler(list);
  const std::string tag = header(handler.serve(poll()), "ETag");
  const std::string gzipTag = header(handler.serve(poll("gzip")), "ETag");

  for (const auto& [accept, match] : {std::pair{"", tag}, std::pair{"gzip", gzipTag}}) {
    const Response unchanged = handler.serve(poll(accept, "W/" + match));
    EXPECT_EQ(unchanged.status, 304u);
    EXPECT_EQ(unchanged.shared->body, "");
    EXPECT_EQ(header(unchanged, "ETag"), match);
    EXPECT_EQ(header(unchanged, "Vary"), "Accept-Encoding");
  }
  EXPECT_EQ(handler.serve(poll("", gzipTag)).status, 200u);  // the other form's tag is not this one's

  // A new version with the same bytes keeps the tag; other bytes change it.
  list.replace(sites(3));
  EXPECT_EQ(header(handler.serve(poll()), "ETag"), tag);
  EXPECT_EQ(handler.serve(poll("", tag)).status, 304u);
  list.replace(sites(3, true));
  EXPECT_NE(header(handler.serve(poll()), "ETag"), tag);
  EXPECT_EQ(handler.serve(poll("", tag)).status, 200u);
}

TEST(DocumentHandler, EveryKindOfChangeShowsInTheNextPoll) {
  DomainList list;
  list.replace(sites(1));
  const DocumentHandler handler(list);
  const auto routes = [&](const std::string& name) {
    return handler.serve(poll()).shared->body.find("maintenance-router-" + name + ":") != std::string::npos;
  };
  ASSERT_TRUE(routes("site-0.example.com"));

  list.changeOrAppend(Domain{"new.example", {"new.example"}, true, false}, [](Domain&) {}, [](const Domain&) {});
  EXPECT_TRUE(routes("new.example"));
  list.findAndChange("new.example", [](Domain& d) { d.enable = false; });
  EXPECT_FALSE(routes("new.example"));
  list.changeOrAppend(Domain{"new.example", {}, true, false}, [](Domain& d) { d.enable = true; }, [](const Domain&) {});
  EXPECT_TRUE(routes("new.example"));
  list.replace(sites(2));
  EXPECT_FALSE(routes("new.example"));
  EXPECT_TRUE(routes("site-1.example.com"));
}

// A poller never gets a document older than the list it could see: every
// site known to be in the list before the poll is in the document.
TEST(DocumentHandlerConcurrency, PollsNeverSeeAnOlderVersionThanTheirSnapshot) {
  DomainList list;
  list.replace(DomainList::startNew());
  const DocumentHandler handler(list);
  std::atomic<int> appended{0};
  std::atomic<bool> done{false};
  std::atomic<int> stale{0};
  // The changer and the reloader take turns, so that a reload never takes an
  // append back; the pollers take no part in it.
  std::mutex turns;

  std::thread changer([&] {
    for (int i = 1; i <= 2000; ++i) {
      const std::string name = "n" + std::to_string(i);
      std::lock_guard lock(turns);
      list.changeOrAppend(Domain{name, {name}, true, false}, [](Domain&) {}, [](const Domain&) {});
      appended = i;
    }
    done = true;
  });
  std::thread reloader([&] {
    // Loads that bring the same list back: new versions, the same bytes.
    while (!done) {
      std::lock_guard lock(turns);
      list.replace(Records(*list.snapshot()));
    }
  });
  std::vector<std::thread> pollers;
  for (int p = 0; p < 2; ++p) {
    pollers.emplace_back([&, p] {
      while (!done) {
        const int known = appended;
        const Response r = handler.serve(poll(p == 0 ? "" : "gzip"));
        const std::string& body = p == 0 ? r.shared->body : gunzip(r.shared->body, 1 << 20);
        if (known > 0 && body.find("maintenance-router-n" + std::to_string(known) + ":") == std::string::npos) ++stale;
      }
    });
  }
  changer.join();
  reloader.join();
  for (auto& poller : pollers) poller.join();
  EXPECT_EQ(stale, 0);
}

}  // namespace
}  // namespace varnel

namespace varnel {
namespace {

TEST(DocumentHandler, SitesWithHostsLeftOutAreLoggedOncePerVersion) {
  DomainList list;
  Records records = sites(2);
  records.push_back(std::make_shared<const Domain>(Domain{"shop\n2026/01/01 00:00:00 forged", {"shop.example", ""}, true, false}));
  list.replace(records);
  testing::LoggedLines logged;
  const DocumentHandler handler(list, logged.sink());
  const std::string body = handler.serve(poll()).shared->body;
  EXPECT_NE(body.find("Host(`shop.example`)\n"), std::string::npos) << body;
  handler.serve(poll("gzip"));
  handler.serve(poll());
  ASSERT_EQ(logged.journal().size(), 1u);
  EXPECT_EQ(logged.journal()[0], "<4>document: \"shop\\n2026/01/01 00:00:00 forged\" has hosts the proxy cannot match; "
                                 "they are left out of its rule");

  records.push_back(std::make_shared<const Domain>(Domain{"another", {"another.example"}, true, false}));
  list.replace(records);
  handler.serve(poll());
  EXPECT_EQ(logged.journal().size(), 2u);
}

}  // namespace
}  // namespace varnel

namespace varnel {
namespace {

// Jobs handed to the background runner, run when the test says so.
class ManualRunner {
 public:
  DocumentHandler::Background runner() {
    return [this](std::function<void()> job) {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    };
  }
  std::size_t queued() {
    std::lock_guard lock(mutex_);
    return jobs_.size();
  }
  // In the order they came, those handed over meanwhile too, until none is left.
  void runAll() {
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard lock(mutex_);
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
};

// A list that moves faster than its documents are made keeps batches of
// polls coming; each batch is a job of its own, so that the runner's other
// jobs (the status page's, the watchdog's beats) run between two batches
// and not only after the last.
TEST(DocumentHandlerConcurrency, EachBatchIsAJobOfItsOwn) {
  DomainList list;
  list.replace(sites(100));
  ManualRunner background;
  const DocumentHandler handler(list, {}, "", background.runner());
  std::vector<std::string> happened;
  handler.serve(poll(), [&](Response) {
    happened.emplace_back("first poll answered");
    // Meanwhile the list moves on, a poll finds its version not made, and
    // another job is handed to the runner.
    list.replace(sites(101));
    handler.serve(poll(), [&](Response) { happened.emplace_back("second poll answered"); });
    background.runner()([&] { happened.emplace_back("another job"); });
  });
  background.runAll();
  EXPECT_EQ(happened, (std::vector<std::string>{"first poll answered", "another job", "second poll answered"}));
  EXPECT_EQ(handler.renders(), 2u);
  EXPECT_EQ(handler.waiting(), 0u);
}

// Polls that race for a new version share one render, and one compression,
// and none of them waits on its own thread meanwhile.
TEST(DocumentHandlerConcurrency, RacingPollsShareOneRenderAndOneCompression) {
  DomainList list;
  list.replace(sites(20000));
  ManualRunner background;
  const DocumentHandler handler(list, {}, "", background.runner());

  std::mutex answersMutex;
  std::vector<Response> answers;
  const auto collect = [&](Response response) {
    std::lock_guard lock(answersMutex);
    answers.push_back(std::move(response));
  };
  std::vector<std::thread> polls;
  for (int i = 0; i < 4; ++i) polls.emplace_back([&, i] { handler.serve(poll(i % 2 ? "gzip" : ""), collect); });
  for (auto& p : polls) p.join();  // none waits for the render
  EXPECT_EQ(background.queued(), 1u);
  EXPECT_TRUE(answers.empty());
  background.runAll();
  ASSERT_EQ(answers.size(), 4u);
  std::set<const SharedEntity*> plain, gzip;
  for (const auto& a : answers) (header(a, "Content-Encoding") == "gzip" ? gzip : plain).insert(a.shared.get());
  EXPECT_EQ(plain.size(), 1u);
  EXPECT_EQ(gzip.size(), 1u);
  EXPECT_EQ((*plain.begin())->body, renderDocument(*list.snapshot()));

  // The version made, a plain poll is answered at once.
  answers.clear();
  handler.serve(poll(), collect);
  EXPECT_EQ(answers.size(), 1u);
  EXPECT_EQ(background.queued(), 0u);

  // A new version asked for plain first: its gzip form is made once, in the background.
  list.replace(sites(20001));
  handler.serve(poll(), collect);
  background.runAll();
  answers.clear();
  handler.serve(poll("gzip"), collect);
  handler.serve(poll("gzip", "\"stale\""), collect);
  EXPECT_TRUE(answers.empty());
  EXPECT_EQ(background.queued(), 1u);
  background.runAll();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].shared, answers[1].shared);
  EXPECT_EQ(header(answers[0], "Content-Encoding"), "gzip");
}

}  // namespace
}  // namespace varnel

namespace varnel {
namespace {

// Polls that hang up while the list changes leave no work behind, and polls
// that wait across many versions share one job and one render of the newest.
TEST(DocumentHandlerConcurrency, WorkStaysBoundedWhateverPollsDo) {
  DomainList list;
  list.replace(sites(5000));
  ManualRunner background;
  const DocumentHandler handler(list, {}, "", background.runner());
  std::vector<Response> answers;
  const auto collect = [&](Response response) { answers.push_back(std::move(response)); };

  for (int i = 1; i <= 30; ++i) {
    list.replace(sites(5000 + i));
    const Abandon leave = handler.serve(poll(i % 2 ? "gzip" : ""), collect);
    ASSERT_TRUE(leave);
    leave();
  }
  EXPECT_EQ(background.queued(), 1u);
  EXPECT_EQ(handler.waiting(), 0u);
  background.runAll();
  EXPECT_EQ(handler.renders(), 0u) << "a version nobody waits for is not rendered";
  EXPECT_TRUE(answers.empty());

  for (int i = 1; i <= 30; ++i) {
    list.replace(sites(6000 + i));
    handler.serve(poll(i % 2 ? "gzip" : ""), collect);
  }
  EXPECT_EQ(background.queued(), 1u);
  EXPECT_EQ(handler.waiting(), 30u);
  background.runAll();
  EXPECT_EQ(handler.renders(), 1u);
  ASSERT_EQ(answers.size(), 30u);
  const std::string newest = renderDocument(*list.snapshot());
  for (const auto& a : answers) {
    const std::string& body = a.shared->body;
    EXPECT_EQ(header(a, "Content-Encoding") == "gzip" ? gunzip(body, newest.size() + 1) : body, newest);
  }
  EXPECT_EQ(handler.waiting(), 0u);
}

}  // namespace
}  // namespace varnel
