#include "domains/domain_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace varnel {
namespace {

std::vector<std::string> names(const Snapshot& snapshot) {
  std::vector<std::string> out;
  for (const auto& record : *snapshot) out.push_back(record->name);
  return out;
}

TEST(DomainList, StartsEmptyAndNewListsHoldTheFixedEntry) {
  DomainList list;
  EXPECT_TRUE(list.snapshot()->empty());
  const Records fresh = DomainList::startNew();
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(*fresh[0], (Domain{maintenanceHost, {maintenanceHost}, true, false}));
}

TEST(DomainList, LooksUpTheFirstRecordOfANameAndLeavesOldSnapshotsAlone) {
  DomainList list;
  Records records = DomainList::startNew();
  records.push_back(std::make_shared<const Domain>(Domain{maintenanceHost, {"other"}, true, true}));
  records.push_back(std::make_shared<const Domain>(Domain{"b", {"b"}, true, false}));
  list.replace(records);
  const Snapshot before = list.snapshot();

  EXPECT_TRUE(list.findAndChange(maintenanceHost, [](Domain& d) { d.enable = false; }));
  EXPECT_FALSE(list.findAndChange("B", [](Domain& d) { d.enable = false; }));  // case matters

  const Snapshot after = list.snapshot();
  EXPECT_FALSE((*after)[0]->enable);
  EXPECT_TRUE((*after)[1]->enable);  // only the first record of the name changed
  EXPECT_TRUE((*before)[0]->enable);  // a snapshot already taken does not move
}

TEST(DomainList, ChangeOrAppendUpdatesInPlaceOrAddsAtTheEnd) {
  DomainList list;
  list.replace(DomainList::startNew());
  int appended = 0;
  list.changeOrAppend(Domain{"x", {"x"}, true, false}, [](Domain&) { FAIL(); },
                      [&](const Domain& d) { appended += d.name == "x"; });
  list.changeOrAppend(Domain{"x", {"y"}, false, true}, [](Domain& d) { d.hosts = {"y"}; },
                      [&](const Domain&) { FAIL(); });
  EXPECT_EQ(appended, 1);
  EXPECT_EQ(names(list.snapshot()), (std::vector<std::string>{maintenanceHost, "x"}));
  EXPECT_EQ(list.snapshot()->back()->hosts, std::vector<std::string>{"y"});
}

// Readers never see a list that is half replaced or a change half made.
TEST(DomainList, ConcurrentReadersSeeWholeLists) {
  DomainList list;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      const Snapshot s = list.snapshot();
      if (!s->empty() && s->size() != 3) ++bad;
      for (const auto& record : *s) {
        if (record->hosts.size() != 1 || record->hosts[0] != record->name) ++bad;
      }
    }
  });
  for (int i = 0; i < 2000; ++i) {
    Records records;
    for (const char* name : {"a", "b", "c"}) {
      records.push_back(std::make_shared<const Domain>(Domain{name, {name}, true, false}));
    }
    list.replace(std::move(records));
    list.findAndChange("b", [](Domain& d) { d.enable = !d.enable; });
  }
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace varnel

namespace varnel {
namespace {

Records loaded(std::initializer_list<const char*> rows) {
  Records records = DomainList::startNew();
  for (const char* name : rows) records.push_back(std::make_shared<const Domain>(Domain{name, {name}, true, false}));
  return records;
}

// A reload of an unchanged view must not make a new version: each version
// is rendered and compressed again, and pinned by every slow reader.
TEST(DomainList, ALoadEqualToTheCurrentListKeepsItsVersion) {
  DomainList list;
  EXPECT_TRUE(list.replace(loaded({"a", "b"})));
  const Snapshot first = list.snapshot();

  EXPECT_FALSE(list.replace(loaded({"a", "b"})));  // equal records, new objects
  EXPECT_EQ(list.snapshot(), first);
  EXPECT_EQ(list.version(), 1u);

  // Any difference is a new version: order, a flag, another row.
  EXPECT_TRUE(list.replace(loaded({"b", "a"})));
  EXPECT_NE(list.snapshot(), first);
  EXPECT_TRUE(list.replace(loaded({"b", "a", "c"})));
  EXPECT_TRUE(list.replace(loaded({"b", "a"})));
  const Snapshot second = list.snapshot();
  ASSERT_TRUE(list.findAndChange("a", [](Domain& d) { d.tls = true; }));
  // An API change differs from the view: the load puts the view's rows back.
  EXPECT_TRUE(list.replace(loaded({"b", "a"})));
  EXPECT_FALSE((*list.snapshot())[2]->tls);
  EXPECT_NE(list.snapshot(), second);
  // Every new version is counted, the API's changes with the loads'.
  EXPECT_EQ(list.version(), 6u);
}

}  // namespace
}  // namespace varnel
