// The management API over a disk in memory: every outcome, a hung disk that
// holds up nothing but its own change, and the order of a name's files.
#include "api/management_api.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "domains/domain_json.h"
#include "support/fake_disk.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;

class ManagementApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Records records = DomainList::startNew();
    records.push_back(std::make_shared<const Domain>(Domain{"shop.example", {"shop.example"}, true, true}));
    list_.replace(records);
  }

  Request request(std::string body, std::string query = "key=k3y") {
    Request r;
    r.rawQuery = std::move(query);
    r.body = std::move(body);
    r.peer = "10.0.0.5";
    return r;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(linesMutex_);
    return lines_;
  }
  Domain recordNamed(const std::string& name) {
    const Snapshot snapshot = list_.snapshot();
    for (const auto& record : *snapshot) {
      if (record->name == name) return *record;
    }
    return Domain{"<none>", {}, false, false};
  }

  DomainList list_;
  Reloader reloader_{[] { return Status(); }};
  testing::FakeDisk disk_;
  std::mutex linesMutex_;
  std::vector<std::string> lines_;
  ManagementApi api_{list_, reloader_, disk_,
                     ManagementApi::Options{.key = "k3y", .configDir = "cfg/", .log = [this](std::string_view line) {
                                              std::lock_guard lock(linesMutex_);
                                              lines_.emplace_back(line);
                                            }}};
};

TEST_F(ManagementApiTest, EachOutcomeIsAnsweredLoggedAndFiled) {
  enum class Call { kAppend, kEnable, kDisable };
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
    const Response answer = c.call == Call::kAppend   ? api_.append(request(c.body))
                            : c.call == Call::kEnable ? api_.enable(request(c.body))
                                                      : api_.disable(request(c.body));
    EXPECT_EQ(answer.status, c.status);
    if (!c.answer.empty()) EXPECT_EQ(answer.body, c.answer);
    ASSERT_EQ(lines().size(), before + 1);
    EXPECT_EQ(lines().back(), c.logged);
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

// A hung disk: the change is made and seen at once, and only its own
// answer waits for the file.
TEST_F(ManagementApiTest, AHungDiskHoldsUpOnlyItsOwnChange) {
  disk_.hold();
  auto change = std::async(std::launch::async, [&] { return api_.disable(request(R"({"name":"shop.example"})")); });
  ASSERT_TRUE(disk_.waitForWrites(1));
  auto read = std::async(std::launch::async, [&] { return recordNamed("shop.example"); });
  ASSERT_EQ(read.wait_for(2s), std::future_status::ready) << "a reader waits for the disk";
  EXPECT_FALSE(read.get().enable);
  auto reload = std::async(std::launch::async, [&] { return list_.replace(DomainList::startNew()); });
  EXPECT_EQ(reload.wait_for(2s), std::future_status::ready) << "a load waits for the disk";
  EXPECT_EQ(change.wait_for(100ms), std::future_status::timeout);
  disk_.release();
  EXPECT_EQ(change.get().status, 200u);
}

// Two changes of one name: the second is stamped after the first under the
// list's lock, so whichever write reaches the disk last, the file ends at
// the second.
TEST_F(ManagementApiTest, TheFileOfANameEndsAtItsNewestChange) {
  disk_.hold();
  auto first = std::async(std::launch::async, [&] {
    return api_.append(request(R"({"name":"shop.example","hosts":["first.example"],"enable":true})"));
  });
  ASSERT_TRUE(disk_.waitForWrites(1));
  auto second = std::async(std::launch::async, [&] {
    return api_.append(request(R"({"name":"shop.example","hosts":["second.example"],"enable":true})"));
  });
  // The second waits for the first write of its name, not for the disk.
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
  disk_.release();
  first.get();
  second.get();
  EXPECT_EQ(disk_.files().at("cfg/shop.example.json"), encodeDomain(recordNamed("shop.example")));
  EXPECT_EQ(recordNamed("shop.example").hosts, std::vector<std::string>{"second.example"});

  // An older change whose write comes late is dropped.
  SiteFiles files(disk_, "order/");
  const auto older = files.stamp("x");
  const auto newer = files.stamp("x");
  ASSERT_TRUE(files.write(Domain{"x", {"newer"}, true, false}, newer).ok());
  ASSERT_TRUE(files.write(Domain{"x", {"older"}, true, false}, older).ok());
  EXPECT_EQ(disk_.files().at("order/x.json"), encodeDomain(Domain{"x", {"newer"}, true, false}));
}

}  // namespace
}  // namespace varnel
