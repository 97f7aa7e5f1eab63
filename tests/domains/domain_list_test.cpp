#include "domains/domain_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace varnel {
namespace {

std::vector<std::string> names(const Snapshot& snapshot) {
  std::vector<std::string> out;
  for (const auto& record : *snapshot) out.push_back(record->Name);
  return out;
}

TEST(DomainList, StartsEmptyAndNewListsHoldTheFixedEntry) {
  DomainList list;
  EXPECT_TRUE(list.snapshot()->empty());
  const Records fresh = DomainList::startNew();
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(*fresh[0], (domain{maintenanceHost, {maintenanceHost}, true, false}));
}

TEST(DomainList, LooksUpTheFirstRecordOfANameAndLeavesOldSnapshotsAlone) {
  DomainList list;
  Records records = DomainList::startNew();
  records.push_back(std::make_shared<const domain>(domain{maintenanceHost, {"other"}, true, true}));
  records.push_back(std::make_shared<const domain>(domain{"b", {"b"}, true, false}));
  list.replace(records);
  const Snapshot before = list.snapshot();

  EXPECT_TRUE(list.findAndChange(maintenanceHost, [](domain& d) { d.Enable = false; }));
  EXPECT_FALSE(list.findAndChange("B", [](domain& d) { d.Enable = false; }));  // case matters

  const Snapshot after = list.snapshot();
  EXPECT_FALSE((*after)[0]->Enable);
  EXPECT_TRUE((*after)[1]->Enable);  // only the first record of the name changed
  EXPECT_TRUE((*before)[0]->Enable);  // a snapshot already taken does not move
}

TEST(DomainList, ChangeOrAppendUpdatesInPlaceOrAddsAtTheEnd) {
  DomainList list;
  list.replace(DomainList::startNew());
  int appended = 0;
  list.changeOrAppend(domain{"x", {"x"}, true, false}, [](domain&) { FAIL(); },
                      [&](const domain& d) { appended += d.Name == "x"; });
  list.changeOrAppend(domain{"x", {"y"}, false, true}, [](domain& d) { d.Hosts = {"y"}; },
                      [&](const domain&) { FAIL(); });
  EXPECT_EQ(appended, 1);
  EXPECT_EQ(names(list.snapshot()), (std::vector<std::string>{maintenanceHost, "x"}));
  EXPECT_EQ(list.snapshot()->back()->Hosts, std::vector<std::string>{"y"});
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
        if (record->Hosts.size() != 1 || record->Hosts[0] != record->Name) ++bad;
      }
    }
  });
  for (int i = 0; i < 2000; ++i) {
    Records records;
    for (const char* name : {"a", "b", "c"}) {
      records.push_back(std::make_shared<const domain>(domain{name, {name}, true, false}));
    }
    list.replace(std::move(records));
    list.findAndChange("b", [](domain& d) { d.Enable = !d.Enable; });
  }
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace varnel
