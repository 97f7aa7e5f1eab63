// Changes that last: with a changes table, a change made on one replica is
// a row that every replica's loads read, ends at its time on all of them,
// and is never told 200 unless its row was committed.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/utc_time.h"
#include "support/eventually.h"
#include "support/service_fixture.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::routesIn;

// Gives each test a database whose view has shop.example with TLS and blog.example without, plus
// an empty changes table. No service is started here, so a test can first add rows or choose its
// settings.
class Changes : public testing::ServiceFixture {
 protected:
  void SetUp() override {
    db_.exec("INSERT INTO domains(d_name, d_tls) VALUES ('shop.example', 1), ('blog.example', 0)");
    db_.createChangesTable();
    ASSERT_TRUE(db_.start());
  }

  // With an interval of an hour, the loads a test sees are the one at start and those it asks for
  // through /api/refresh. The key is the one call() sends, and the replica name is what ends up in
  // d_changed_by.
  std::map<std::string, std::string> settings(const std::string& replica) {
    return {{"VARNEL_KEY", "k"},
            {"VARNEL_CHANGES", testing::TdsDatabase::kChangesTable},
            {"VARNEL_REPLICA", replica},
            {"VARNEL_INTERVAL", "1h"}};
  }

  // A second replica on the same database.
  std::unique_ptr<testing::ServiceProcess> startOther() {
    // Both replicas run with the same settings apart from the name and the port. The caller owns
    // the process and must keep the pointer for as long as it needs the replica.
    auto other = testing::startServiceFor(db_, otherPort_, settings("two"));
    return other;
  }

  // Posts with the key and returns nothing when no answer came. The body goes out as given, so
  // callers write valid JSON themselves; its length is counted in bytes, not characters.
  static std::optional<testing::RawResponse> call(unsigned short port, const std::string& path,
                                                  const std::string& body) {
    return testing::exchange(port, "POST " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k\r\n"
                                   "Connection: close\r\nContent-Length: " + std::to_string(body.size()) +
                                   "\r\n\r\n" + body);
  }
  // Gives 0 when there was no answer, which equals no HTTP status, so a comparison fails instead
  // of reading an empty optional.
  static int status(unsigned short port, const std::string& path, const std::string& body) {
    const auto answer = call(port, path, body);
    return answer ? answer->status() : 0;
  }
  // Fetches the document as a raw response, so that headers such as the ETag can be compared too.
  // It sends no key.
  static std::optional<testing::RawResponse> poll(unsigned short port) {
    return testing::exchange(port, "GET /traefik HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }

  unsigned short otherPort_ = testing::freePort();
};

// The interval is an hour: the other replica serves the change within
// seconds all the same, since it reads the table between its loads, so a
// proxy that polls the two in turn sees no flapping past that.
TEST_F(Changes, AChangeOnOneReplicaIsServedByTheOtherWithinSecondsAndSurvivesLoadsAndRestarts) {
  ASSERT_TRUE(startService(settings("one")));
  auto other = startOther();
  ASSERT_TRUE(other);
  ASSERT_EQ(status(port_, "/api/disable", R"({"name":"shop.example","message":"new checkout"})"), 200);
  // The replica that took the request must serve the change as soon as it has answered, so there
  // is no waiting here.
  EXPECT_FALSE(routes("shop.example"));
  EXPECT_TRUE(eventually([&] { return !routesIn(testing::fetchDocument(otherPort_), "shop.example"); }, 6s, 50ms))
      << "not served by the other replica before its load";

  // The request gave only a name and a message, yet the row is complete: d_tls is 1 as in the
  // view, d_enable is 0 for the disable, and d_until is NULL because no end was given.
  const auto row = db_.rows("SELECT d_name, d_hosts, d_enable, d_tls, d_until, d_message, d_changed_by FROM maintenance_changes");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0], (std::vector<std::string>{"shop.example", R"(["shop.example"])", "0", "1", "NULL", "new checkout", "one"}));

  // After a refresh both replicas have loaded the same view and the same rows, which the
  // comparison below relies on.
  for (const unsigned short port : {port_, otherPort_}) EXPECT_EQ(status(port, "/api/refresh", ""), 200);
  const auto one = poll(port_);
  const auto two = poll(otherPort_);
  ASSERT_TRUE(one && two);
  EXPECT_FALSE(routesIn(one->body, "shop.example"));
  EXPECT_EQ(one->body, two->body);
  // Equal ETags matter as well as equal bodies: a client that switches between replicas can go on
  // using the tag it got from the other one.
  EXPECT_EQ(one->header("ETag"), two->header("ETag"));

  // An append of a site the view does not have, then a restart.
  ASSERT_EQ(status(otherPort_, "/api/append", R"({"name":"new.example","hosts":["new.example","www.new.example"],"enable":true,"tls":true})"), 200);
  // The old process has to go before the new one can listen on the same port. Its memory goes with
  // it, so the disable and the append made on the other replica can only come back from the table.
  service_.reset();
  ASSERT_TRUE(startService(settings("one")));
  EXPECT_FALSE(routes("shop.example"));
  EXPECT_NE(document().find("Host(`new.example`) || Host(`www.new.example`)"), std::string::npos);

  // The status page tells who made the change and why.
  const auto sites = testing::exchange(port_, testing::getRequest("/status/sites"));
  ASSERT_TRUE(sites);
  // The fragment stops at the opening quote of the time, which differs from run to run.
  EXPECT_NE(sites->body.find(R"("change":{"by":"one","at":")"), std::string::npos) << sites->body;
  EXPECT_NE(sites->body.find(R"("message":"new checkout")"), std::string::npos) << sites->body;
}

TEST_F(Changes, AnEndEndsTheChangeOnEveryReplicaWithoutALoad) {
  ASSERT_TRUE(startService(settings("one")));
  auto other = startOther();
  ASSERT_TRUE(other);
  // Three seconds have to cover the calls and the two checks that the site is gone; on a machine
  // slower than that the change would end too early and those checks would fail.
  const std::string until = formatRfc3339(std::chrono::system_clock::now() + 3s);
  ASSERT_EQ(status(port_, "/api/disable", R"({"name":"blog.example","until":")" + until + R"("})"), 200);
  // The refresh makes the other replica read the row, and with it the end, before that time comes.
  ASSERT_EQ(status(otherPort_, "/api/refresh", ""), 200);
  EXPECT_FALSE(routes("blog.example"));
  EXPECT_FALSE(routesIn(testing::fetchDocument(otherPort_), "blog.example"));
  // The interval is an hour: only the end brings it back, within a second.
  for (const unsigned short port : {port_, otherPort_}) {
    // Six seconds leave room for what remains of the three, and for the replica to notice the end.
    EXPECT_TRUE(eventually([&] { return routesIn(testing::fetchDocument(port), "blog.example"); }, 6s, 50ms));
  }
  EXPECT_NE(service_->stderrText().find(R"(change: "blog.example" has ended)"), std::string::npos);
  // A time that has passed, or is not a time, is refused.
  const auto past = call(port_, "/api/disable", R"({"name":"blog.example","until":"2001-01-01T00:00:00Z"})");
  ASSERT_TRUE(past);
  EXPECT_EQ(past->status(), 400);
  EXPECT_NE(past->body.find("has passed"), std::string::npos);
  EXPECT_EQ(status(port_, "/api/disable", R"({"name":"blog.example","until":"tomorrow"})"), 400);
  // Neither refused request may leave a change behind, so the site is still routed.
  EXPECT_TRUE(routes("blog.example"));
}

TEST_F(Changes, RevertGoesBackToTheViewOnThisReplicaAtOnceAndOnOthersWithinSeconds) {
  ASSERT_TRUE(startService(settings("one")));
  auto other = startOther();
  ASSERT_TRUE(other);
  ASSERT_EQ(status(port_, "/api/disable", R"({"name":"shop.example"})"), 200);
  ASSERT_EQ(status(otherPort_, "/api/refresh", ""), 200);
  // Without this check the one after the revert would also pass on a replica that had never taken
  // up the change.
  ASSERT_FALSE(routesIn(testing::fetchDocument(otherPort_), "shop.example"));

  // The revert goes to the replica that did not make the change: a row can be taken away by any
  // replica, whichever name it carries.
  ASSERT_EQ(status(otherPort_, "/api/revert", R"({"name":"shop.example"})"), 200);
  EXPECT_TRUE(routesIn(testing::fetchDocument(otherPort_), "shop.example"));
  EXPECT_TRUE(db_.rows("SELECT * FROM maintenance_changes").empty());
  EXPECT_TRUE(eventually([&] { return routes("shop.example"); }, 6s, 50ms)) << "not without a load";
  ASSERT_EQ(status(port_, "/api/refresh", ""), 200);
  EXPECT_TRUE(routes("shop.example"));
  // No row: nothing to revert, and nothing changes.
  EXPECT_EQ(status(port_, "/api/revert", R"({"name":"shop.example"})"), 200);
  EXPECT_NE(service_->stderrText().find(R"(api: revert "shop.example" from 127.0.0.1: not found)"), std::string::npos);
}

TEST_F(Changes, HostileNamesAndHostsGoIntoTheTableAndComeBackUnchanged) {
  ASSERT_TRUE(startService(settings("one")));
  auto other = startOther();
  ASSERT_TRUE(other);
  // The quote would end a string literal if the name were pasted into a statement, and the rest
  // would then run as SQL of its own.
  const std::string name = R"(x'); DROP TABLE domains; --)";
  const std::string body = R"({"name":"x'); DROP TABLE domains; --","hosts":["a\"b.example","c`d.example","b\u00fccher.example","?"],"enable":true,"tls":false,"message":"<script>alert(1)</script>"})";
  ASSERT_EQ(status(port_, "/api/append", body), 200);
  const auto row = db_.rows("SELECT d_name, d_hosts, d_message FROM maintenance_changes");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0][0], name);
  EXPECT_EQ(row[0][1], R"(["a\"b.example","c`d.example","b)" "\xC3\xBC" R"(cher.example","?"])");
  EXPECT_EQ(row[0][2], "<script>alert(1)</script>");
  ASSERT_EQ(status(otherPort_, "/api/refresh", ""), 200);
  const auto one = poll(port_);
  const auto two = poll(otherPort_);
  ASSERT_TRUE(one && two);
  // The second replica knows the change only from its row, so equal bodies show that nothing was
  // lost on the way through the table.
  EXPECT_EQ(one->body, two->body);
  // Both rows of the view's table are still there, so the DROP TABLE in the name was stored as
  // text and not run.
  EXPECT_EQ(db_.rows("SELECT COUNT(*) FROM domains")[0][0], "2");
}

TEST_F(Changes, ADatabaseThatRefusesIsDownOrHangsGetsA503AndChangesNothing) {
  ASSERT_TRUE(startService(settings("one")));
  const std::string before = document();

  // The database comes back on its old port because the running service keeps the connection
  // string it was started with.
  ASSERT_TRUE(db_.start({"--deny-writes"}, db_.port()));
  const auto refused = call(port_, "/api/disable", R"({"name":"shop.example"})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status(), 503);
  // The client is told the database's reason, but the answer must not contain the password.
  EXPECT_NE(refused->body.find("permission was denied"), std::string::npos) << refused->body;
  EXPECT_EQ(refused->body.find(testing::TdsDatabase::kPassword), std::string::npos);
  EXPECT_EQ(document(), before);

  db_.stop();
  EXPECT_EQ(status(port_, "/api/disable", R"({"name":"shop.example"})"), 503);
  EXPECT_EQ(document(), before);

  ASSERT_TRUE(db_.start({"--hang-on-writes"}, db_.port()));
  // A statement's limit and as long again for its cancel: under 15 s.
  auto hung = std::async(std::launch::async, [&] {
    testing::RawConnection connection(port_);
    const std::string body = R"({"name":"shop.example"})";
    connection.send("POST /api/disable HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
    const auto answer = connection.readResponse(false, 15s);
    return answer ? answer->status() : 0;
  });
  // Polls never wait for a write.
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < 5; ++i) {
    const auto answer = poll(port_);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, before);
  }
  ASSERT_EQ(hung.wait_for(15s), std::future_status::ready);
  EXPECT_EQ(hung.get(), 503);
  EXPECT_EQ(document(), before);
  EXPECT_NE(service_->stderrText().find(R"(api: disable "shop.example" from 127.0.0.1: not made: the database refused it: )"),
            std::string::npos);
  EXPECT_EQ(service_->stderrText().find(testing::TdsDatabase::kPassword), std::string::npos);
  const auto metrics = testing::exchange(port_, testing::getRequest("/metrics"));
  ASSERT_TRUE(metrics);
  // The three are the refused write, the one with the database down and the one that hung.
  EXPECT_NE(metrics->body.find("varnel_change_writes_total{outcome=\"failed\"} 3\n"), std::string::npos) << metrics->body;
}

TEST_F(Changes, ARowThatDoesNotDecodeIsSkippedCountedAndLoggedAndTheLoadGoesOn) {
  // The values follow the table's column order, since no columns are named. The hosts of the first
  // row are bare text instead of a JSON array, so its disable is not applied and shop.example
  // stays routed; the second row is well formed and takes blog.example out. Both are in place
  // before the service starts, so its first load meets them.
  db_.exec("INSERT INTO maintenance_changes VALUES ('shop.example', 'shop.example', 0, 1, NULL, NULL,"
           " '2026-01-01 00:00:00', 'by hand'),"
           " ('blog.example', '[\"blog.example\"]', 0, 0, NULL, NULL, '2026-01-01 00:00:00', 'by hand')");
  ASSERT_TRUE(startService(settings("one")));
  EXPECT_TRUE(routes("shop.example"));
  EXPECT_FALSE(routes("blog.example"));
  const auto metrics = testing::exchange(port_, testing::getRequest("/metrics"));
  ASSERT_TRUE(metrics);
  // The newline in front ties the match to the start of a line, and the one behind keeps 1 from
  // matching 10.
  EXPECT_NE(metrics->body.find("\nvarnel_change_rows_skipped 1\n"), std::string::npos);
  EXPECT_NE(metrics->body.find("\nvarnel_changes_applied 1\n"), std::string::npos);
  EXPECT_NE(service_->stderrText().find(
                R"(changes table: rows skipped that do not decode: 1 since the last line; the first: "shop.example": d_hosts is not a JSON array of strings)"),
            std::string::npos)
      << service_->stderrText();
}

// "9999-12-31" is how many a database says "no end". Such a row is in
// force; an API time past what the service can keep is refused as such.
TEST_F(Changes, AnEndPastTheTimesKeptIsInForceFromTheTableAndRefusedByTheApi) {
  db_.exec("INSERT INTO maintenance_changes VALUES ('blog.example', '[\"blog.example\"]', 0, 0, '9999-12-31 23:59:59',"
           " NULL, '2026-01-01 00:00:00', 'by hand')");
  ASSERT_TRUE(startService(settings("one")));
  EXPECT_FALSE(routes("blog.example"));
  const auto sites = testing::exchange(port_, testing::getRequest("/status/sites"));
  ASSERT_TRUE(sites);
  // The end of 9999 is brought down to the start of 2262 instead of being dropped, so the change
  // still has an end to show.
  EXPECT_NE(sites->body.find(R"("until":"2262-01-01T00:00:00Z")"), std::string::npos) << sites->body;

  const auto far = call(port_, "/api/disable", R"({"name":"shop.example","until":"2850-01-01T00:00:00Z"})");
  ASSERT_TRUE(far);
  EXPECT_EQ(far->status(), 400);
  EXPECT_NE(far->body.find("is outside the times this service keeps"), std::string::npos) << far->body;
  EXPECT_TRUE(routes("shop.example"));
}

// d_name holds 255 UTF-16 units. A longer name is refused as such, before
// the database: its truncation error would come back as a 503, which tells
// a client to try again, to no end. (The test database keeps any length,
// so here the row would go in.)
TEST_F(Changes, ANameLongerThanTheTableHoldsIsRefusedAndWritesNoRow) {
  ASSERT_TRUE(startService(settings("one")));
  // The name is pasted into the JSON as it is, so it must hold nothing that needs escaping. The
  // host is the same for every name, which lets one search of the document show whether any of
  // them got in.
  const auto appended = [&](const std::string& name) {
    return call(port_, "/api/append", R"({"name":")" + name + R"(","hosts":["long.example"],"enable":true})");
  };
  const std::string emoji = "\xF0\x9F\x9B\xA0";  // two UTF-16 units
  // 128 emoji at two units each make 256, one too many, although they are only 128 code points and
  // 512 bytes. A limit that counted code points would let this name through.
  std::string twoHundredFiftySixUnits;
  for (int i = 0; i < 128; ++i) twoHundredFiftySixUnits += emoji;
  for (const std::string& name : {std::string(256, 'n'), twoHundredFiftySixUnits}) {
    const auto refused = appended(name);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status(), 400);
    EXPECT_EQ(refused->body, "the name is longer than 255 characters, which the changes table holds\n");
  }
  EXPECT_TRUE(db_.rows("SELECT * FROM maintenance_changes").empty());
  EXPECT_EQ(document().find("long.example"), std::string::npos);

  // The longest name that fits, 255 units, has to go in and be stored whole, which pins the limit
  // from the other side.
  const std::string longest(255, 'n');
  ASSERT_EQ(status(port_, "/api/append", R"({"name":")" + longest + R"(","hosts":["long.example"],"enable":true})"), 200);
  EXPECT_TRUE(routes(longest));
  EXPECT_EQ(db_.rows("SELECT d_name FROM maintenance_changes")[0][0], longest);
  // Revert only deletes: a name no row can have is simply not found.
  EXPECT_EQ(status(port_, "/api/revert", R"({"name":")" + std::string(256, 'n') + R"("})"), 200);
}

TEST_F(Changes, WithoutATableEndsAndRevertWorkInMemoryAndALoadStillDropsChanges) {
  // VARNEL_CHANGES is left out, so changes live in memory although the table exists in the
  // database.
  ASSERT_TRUE(startService({{"VARNEL_KEY", "k"}, {"VARNEL_INTERVAL", "1h"}}));
  const std::string until = formatRfc3339(std::chrono::system_clock::now() + 2s);
  ASSERT_EQ(status(port_, "/api/disable", R"({"name":"blog.example","until":")" + until + R"("})"), 200);
  ASSERT_EQ(status(port_, "/api/disable", R"({"name":"shop.example"})"), 200);
  EXPECT_FALSE(routes("blog.example"));
  EXPECT_TRUE(eventually([&] { return routes("blog.example"); }, 5s, 50ms));
  // Only blog.example was given an end, so its return must leave the other change in force.
  EXPECT_FALSE(routes("shop.example"));
  ASSERT_EQ(status(port_, "/api/revert", R"({"name":"shop.example"})"), 200);
  EXPECT_TRUE(routes("shop.example"));
  // A load replaces the changes, as it always did.
  ASSERT_EQ(status(port_, "/api/disable", R"({"name":"shop.example"})"), 200);
  ASSERT_EQ(status(port_, "/api/refresh", ""), 200);
  EXPECT_TRUE(routes("shop.example"));
  // None of the changes made above may have written a row.
  EXPECT_TRUE(db_.rows("SELECT * FROM maintenance_changes").empty());
  const auto state = testing::exchange(port_, testing::getRequest("/status/state"));
  ASSERT_TRUE(state);
  EXPECT_NE(state->body.find(R"("changes":"memory")"), std::string::npos);
}

TEST_F(Changes, AnInvalidTableNameStopsTheStart) {
  // Each name breaks the rule in its own way: a single part, a hyphen, brackets, a leading digit,
  // and three parts.
  for (const char* bad : {"maintenance_changes", "vqcluster.bad-name", "vqcluster.[x]", "1x.y", "a.b.c"}) {
    auto service = testing::ServiceProcess::start(
        {.env = {{"VARNEL_CNNSTR", db_.connectionString()}, {"VARNEL_LISTEN", "127.0.0.1:" + std::to_string(port_)},
                 {"VARNEL_CHANGES", bad}}});
    // A bad name ends the process with status 1 and a reason on stderr, instead of letting it run
    // without the table.
    EXPECT_EQ(service->waitForExit(), 1) << bad;
    EXPECT_NE(service->stderrText().find("invalid changes table: "), std::string::npos) << bad;
  }
}

}  // namespace
}  // namespace varnel
