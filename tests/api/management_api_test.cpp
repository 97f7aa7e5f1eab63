// The management API over a disk in memory: every outcome, a hung disk that
// holds up nothing but its own change, and the order of a name's files.
#include "api/management_api.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "domains/domain_json.h"
#include "support/fake_disk.h"
#include "support/logged_lines.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;

class ManagementApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Records records = DomainList::startNew();
    records.push_back(std::make_shared<const Domain>(Domain{"shop.example", {"shop.example"}, true, true}));
    layer_.loaded(records, {}, {});
  }

  void TearDown() override {
    disk_.release();
    writer_.join();
  }

  // A change's answer, once it comes.
  std::future<Response> call(ManagementApi::Change change, Request r) {
    auto answer = std::make_shared<std::promise<Response>>();
    auto future = answer->get_future();
    api_.change(change, r, [answer](Response response) { answer->set_value(std::move(response)); });
    return future;
  }
  Response callAndWait(ManagementApi::Change change, Request r) { return call(change, std::move(r)).get(); }

  Request request(std::string body, std::string query = "key=k3y") {
    Request r;
    r.rawQuery = std::move(query);
    r.body = std::move(body);
    r.peer = "10.0.0.5";
    return r;
  }
  std::vector<std::string> lines() { return logged_.all(); }
  Domain recordNamed(const std::string& name) {
    const Snapshot snapshot = list_.snapshot();
    for (const auto& record : *snapshot) {
      if (record->name == name) return *record;
    }
    return Domain{"<none>", {}, false, false};
  }

  DomainList list_;
  ChangeLayer layer_{list_, ChangeLayer::Lasting::kUntilNextLoad, [] { return std::chrono::system_clock::now(); }};
  Reloader reloader_{[] { return Status(); }};
  testing::FakeDisk disk_;
  testing::LoggedLines logged_;
  boost::asio::thread_pool writer_{1};
  // Logs into logged_, writes files on writer_, and owes at most three.
  ManagementApi::Options options() {
    return ManagementApi::Options{.key = "k3y",
                                  .configDir = "cfg/",
                                  .log = logged_.sink(),
                                  .fileWriter =
                                      [this](std::function<void()> job) {
                                        boost::asio::post(writer_, std::move(job));
                                      },
                                  .maxOwedFiles = 3};
  }
  ManagementApi api_{layer_, reloader_, disk_, options()};
};

TEST_F(ManagementApiTest, EachOutcomeIsAnsweredLoggedAndFiled) {
  using Call = ManagementApi::Change;
  const struct {
    Call call;
    std::string body;
    std::string diskFailure;
    unsigned status;
    std::string answer;
    std::string logged;
    std::string file;  // the file of the name afterwards; empty for none
  } cases[] = {
      {Call::kDisable, R"({"name":"shop.example"})", "", 200, "", "api: disable \"shop.example\" from 10.0.0.5: ok",
       R"({"name":"shop.example","hosts":["shop.example"],"enable":false,"tls":true})"},
      {Call::kEnable, R"({"name":"shop.example"})", "open cfg/shop.example.json: No space left on device", 200, "",
       "api: enable \"shop.example\" from 10.0.0.5: ok, but the file was not written: open cfg/shop.example.json: "
       "No space left on device",
       R"({"name":"shop.example","hosts":["shop.example"],"enable":false,"tls":true})"},
      {Call::kEnable, R"({"name":"missing.example"})", "", 200, "", "api: enable \"missing.example\" from 10.0.0.5: not found", ""},
      {Call::kAppend, R"({"name":"new.example","hosts":["a.new.example"],"enable":true})", "", 200, "",
       "api: append \"new.example\" from 10.0.0.5: ok",
       R"({"name":"new.example","hosts":["a.new.example"],"enable":true,"tls":false})"},
      {Call::kAppend, R"({"name":"../etc","hosts":["x"]})", "", 400, "bad request\n",
       "api: append \"../etc\" from 10.0.0.5: refused", ""},
      {Call::kAppend, R"({"name":"nohosts.example","hosts":[]})", "", 400, "bad request\n",
       "api: append \"nohosts.example\" from 10.0.0.5: refused", ""},
      {Call::kDisable, R"({"name":"a\\b"})", "", 400, "bad request\n", "api: disable \"a\\\\b\" from 10.0.0.5: refused", ""},
      {Call::kAppend, R"(["not", "a", "site"])", "", 400, "", "api: append from 10.0.0.5: refused: the body is not a site", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string name = decodeDomain(c.body) ? decodeDomain(c.body)->name : "";
    disk_.setFailure(c.diskFailure);
    const std::size_t before = lines().size();
    const Response answer = callAndWait(c.call, request(c.body));
    EXPECT_EQ(answer.status, c.status);
    if (!c.answer.empty()) {
      EXPECT_EQ(answer.body, c.answer);
    }
    ASSERT_EQ(lines().size(), before + 1);
    EXPECT_EQ(logged_.journal().back(), "<6>" + c.logged);
    const auto files = disk_.files();
    const auto file = files.find("cfg/" + name + ".json");
    EXPECT_EQ(file == files.end() ? "" : file->second, c.file.empty() ? "" : encodeDomain(*decodeDomain(c.file)));
  }
  // The change stands though its file was not written.
  EXPECT_TRUE(recordNamed("shop.example").enable);
  EXPECT_EQ(api_.changes(ManagementApi::Change::kEnable), 1u);
  EXPECT_EQ(api_.changes(ManagementApi::Change::kDisable), 1u);
  EXPECT_EQ(api_.changes(ManagementApi::Change::kAppend), 1u);
}

// A message is as long as the changes table's NVARCHAR(1000) and the
// page's maxlength count it: in UTF-16 units, two for a character past
// U+FFFF. Counted by code point, 600 emoji would pass here and then fail
// at the database.
TEST_F(ManagementApiTest, AMessageIsMeasuredAsTheTableAndThePageMeasureIt) {
  const auto repeated = [](std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
  };
  const std::string emoji = "\xF0\x9F\x9B\xA0";  // U+1F6E0, two UTF-16 units
  const struct {
    std::string message;
    unsigned status;
  } cases[] = {
      {repeated("a", 1000), 200},
      {repeated("\xC3\xA9", 1000), 200},  // é, one unit in two bytes
      {repeated("\xE2\x80\x94", 1000), 200},  // an em dash, one unit in three bytes
      {repeated(emoji, 500), 200},
      {repeated("a", 1001), 400},
      {repeated(emoji, 501), 400},
      {repeated("a", 999) + emoji, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 12) + "… (" + std::to_string(c.message.size()) + " bytes)");
    const Response answer =
        callAndWait(ManagementApi::Change::kDisable, request(R"({"name":"shop.example","message":")" + c.message + "\"}"));
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(answer.body, "the message is longer than 1000 characters\n");
    }
  }
}

// An operator who leaves the files' folder out wants no files: whether it
// is there is seen once, at start, and then each change is made and logged
// "ok" without a write, as many as come, and though the folder appears.
TEST_F(ManagementApiTest, WithoutTheFolderAtStartChangesAreMadeAndNoFileIsWritten) {
  disk_.setFolder(false);
  ManagementApi api{layer_, reloader_, disk_, options()};
  EXPECT_FALSE(api.writesFiles());
  EXPECT_TRUE(api_.writesFiles());  // made while the folder was there
  using Call = ManagementApi::Change;
  const auto change = [&](Call call, const std::string& body) {
    std::promise<Response> answer;
    api.change(call, request(body), [&](Response response) { answer.set_value(std::move(response)); });
    return answer.get_future().get();
  };
  for (int i = 0; i < 8; ++i) {
    if (i == 4) disk_.setFolder(true);
    const std::string name = "n" + std::to_string(i) + ".example";
    const Response appended = change(Call::kAppend, R"({"name":")" + name + R"(","hosts":[")" + name + R"("]})");
    EXPECT_EQ(appended.status, 200u);
    EXPECT_EQ(lines().back(), "api: append \"" + name + "\" from 10.0.0.5: ok");
  }
  EXPECT_EQ(change(Call::kDisable, R"({"name":"shop.example"})").status, 200u);
  EXPECT_EQ(lines().back(), "api: disable \"shop.example\" from 10.0.0.5: ok");
  EXPECT_FALSE(recordNamed("shop.example").enable);
  EXPECT_EQ(recordNamed("n7.example").name, "n7.example");
  EXPECT_EQ(disk_.writesStarted(), 0);
  EXPECT_EQ(api.filesOwed(), 0u);
}

TEST_F(ManagementApiTest, AWrongKeyIsRefusedBeforeAnythingElse) {
  for (const std::string query : {"", "key=", "key=K3Y", "key=k3y2", "other=k3y"}) {
    const auto refusal = api_.checkKey(request("", query));
    ASSERT_TRUE(refusal) << query;
    EXPECT_EQ(refusal->status, 400u);
    EXPECT_EQ(refusal->body, "noa\n");
  }
  EXPECT_FALSE(api_.checkKey(request("", "a=1&key=k3y")));

  // The key out of the URL: a bearer token, the scheme in any case.
  const auto withHeader = [&](std::string authorization, std::string query = "") {
    Request r = request("", std::move(query));
    r.authorization = std::move(authorization);
    return !api_.checkKey(r).has_value();
  };
  EXPECT_TRUE(withHeader("Bearer k3y"));
  EXPECT_TRUE(withHeader("bearer  k3y "));
  EXPECT_TRUE(withHeader("Bearer wrong", "key=k3y"));  // either one holding the key
  EXPECT_TRUE(withHeader("Basic azN5", "key=k3y"));
  for (const std::string refused : {"Bearer", "Bearer ", "Bearer k3y2", "Bearerk3y", "Basic k3y", "k3y", "Bearer K3Y"}) {
    EXPECT_FALSE(withHeader(refused)) << refused;
  }
}

// A hung disk: every change is made and seen at once, and only its own
// answer waits for the file; past the bound of files owed, a change is
// still made, and answered at once with what happened to its file.
TEST_F(ManagementApiTest, AHungDiskHoldsUpOnlyTheAnswersOfItsChanges) {
  using Change = ManagementApi::Change;
  disk_.hold();
  auto disabled = call(Change::kDisable, request(R"({"name":"shop.example"})"));
  ASSERT_TRUE(disk_.waitForWrites(1));
  EXPECT_FALSE(recordNamed("shop.example").enable);
  std::vector<std::future<Response>> appended;
  for (int i = 0; i < 8; ++i) {
    const std::string name = "n" + std::to_string(i);
    appended.push_back(call(Change::kAppend, request(R"({"name":")" + name + R"(","hosts":["h"],"enable":true})")));
    EXPECT_EQ(recordNamed(name).name, name) << "a change waits for the disk";
  }
  auto reload = std::async(std::launch::async, [&] { layer_.loaded(Records(*list_.snapshot()), {}, {}); return true; });
  EXPECT_EQ(reload.wait_for(2s), std::future_status::ready) << "a load waits for the disk";
  EXPECT_EQ(disabled.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(api_.filesOwed(), 3u);
  // Past the bound (three names, one of them being written), answered at once.
  for (int i = 2; i < 8; ++i) {
    ASSERT_EQ(appended[i].wait_for(2s), std::future_status::ready) << i;
    EXPECT_EQ(appended[i].get().status, 200u);
  }
  EXPECT_EQ(lines().back(),
            "api: append \"n7\" from 10.0.0.5: ok, but the file was not written: write cfg/n7.json: 3 files are "
            "already waiting for the disk");
  disk_.release();
  EXPECT_EQ(disabled.get().status, 200u);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(appended[i].get().status, 200u);
  EXPECT_EQ(api_.filesOwed(), 0u);
}

// Changes of one name while its file is being written: they are made at
// once, and coalesce into one more write of the newest state; every one of
// them is answered with that write's outcome.
TEST_F(ManagementApiTest, TheFileOfANameEndsAtItsNewestChange) {
  using Change = ManagementApi::Change;
  const auto append = [&](const std::string& host) {
    return call(Change::kAppend, request(R"({"name":"shop.example","hosts":[")" + host + R"("],"enable":true})"));
  };
  disk_.hold();
  auto first = append("first.example");
  ASSERT_TRUE(disk_.waitForWrites(1));
  auto second = append("second.example");
  auto third = append("third.example");
  EXPECT_EQ(recordNamed("shop.example").hosts, std::vector<std::string>{"third.example"});
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
  disk_.setFailure("write cfg/shop.example.json: disk full");
  disk_.release();
  for (auto* answer : {&first, &second, &third}) EXPECT_EQ(answer->get().status, 200u);
  EXPECT_EQ(disk_.writesStarted(), 2);
  // The coalesced changes tell what happened to the write that covered them.
  const auto logged = lines();
  ASSERT_GE(logged.size(), 3u);
  for (std::size_t i = logged.size() - 2; i < logged.size(); ++i) {
    EXPECT_EQ(logged[i], "api: append \"shop.example\" from 10.0.0.5: ok, but the file was not written: write "
                         "cfg/shop.example.json: disk full");
  }
  disk_.setFailure("");
  callAndWait(Change::kAppend, request(R"({"name":"shop.example","hosts":["fourth.example"],"enable":true})"));
  EXPECT_EQ(disk_.files().at("cfg/shop.example.json"), encodeDomain(recordNamed("shop.example")));

  // An older change that comes late is not written, and gets the outcome
  // of the newer write, whatever it was.
  SiteFiles files(disk_, "order/");
  const auto older = files.stamp("x");
  const auto newer = files.stamp("x");
  disk_.setFailure("write order/x.json: disk full");
  Status outcome;
  files.write(Domain{"x", {"newer"}, true, false}, newer, [&](const Status& s) { outcome = s; });
  EXPECT_FALSE(outcome.ok());
  disk_.setFailure("");
  outcome = Status();
  files.write(Domain{"x", {"older"}, true, false}, older, [&](const Status& s) { outcome = s; });
  EXPECT_EQ(outcome.message(), "write order/x.json: disk full");
  EXPECT_EQ(disk_.files().count("order/x.json"), 0u);
}

}  // namespace
}  // namespace varnel
