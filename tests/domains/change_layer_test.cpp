// The list as the view's rows with the changes on top: the rules a change
// follows, the order changes are applied in, their ends, and the changes
// that a racing load must not drop.
#include "domains/change_layer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace varnel {
namespace {

using namespace std::chrono_literals;
using Lasting = ChangeLayer::Lasting;

const UtcTime kStart = UtcTime() + std::chrono::hours(24 * 365 * 50);

Records view(std::initializer_list<std::pair<const char*, bool>> sites) {
  Records records = DomainList::startNew();
  for (const auto& [name, tls] : sites) {
    records.push_back(std::make_shared<const Domain>(Domain{name, {name}, true, tls}));
  }
  return records;
}

SiteChange change(std::string name, bool enable, std::vector<std::string> hosts = {}, bool tls = false,
                  UtcTime at = kStart, std::optional<UtcTime> until = std::nullopt) {
  if (hosts.empty()) hosts = {name};
  return SiteChange{std::move(name), std::move(hosts), enable, tls, ChangeNote{"one", at, until, std::nullopt}};
}

class ChangeLayerTest : public ::testing::TestWithParam<Lasting> {
 protected:
  // "name+" for an enabled site, "name-" for a disabled one, in list order.
  std::string sites() const {
    std::string out;
    for (const auto& record : *list_.snapshot()) {
      if (record->name == maintenanceHost) continue;
      out += record->name + (record->enable ? "+ " : "- ");
    }
    return out;
  }
  const Domain& site(std::string_view name) const {
    snapshot_ = list_.snapshot();
    for (const auto& record : *snapshot_) {
      if (record->name == name) return *record;
    }
    static const Domain none;
    return none;
  }

  DomainList list_;
  UtcTime now_ = kStart;
  ChangeLayer layer_{list_, GetParam(), [this] { return now_; }};
  mutable Snapshot snapshot_;
};

TEST_P(ChangeLayerTest, AChangeGoesOnTheFirstSiteOfItsNameOrIsAppended) {
  layer_.loaded(view({{"shop", true}, {"blog", false}, {"shop", false}}), {}, {});
  layer_.apply(change("shop", false, {"shop", "www.shop"}, /*tls=*/false));
  layer_.apply(change("new", true, {"new"}, /*tls=*/true));
  EXPECT_EQ(sites(), "shop- blog+ shop+ new+ ");
  // The view's TLS stays on a site it has; an appended site takes the change's.
  EXPECT_TRUE(site("shop").tls);
  EXPECT_EQ(site("shop").hosts, (std::vector<std::string>{"shop", "www.shop"}));
  EXPECT_TRUE(site("new").tls);
  ASSERT_TRUE(site("new").change);
  EXPECT_EQ(site("new").change->by, "one");
  EXPECT_FALSE(site("blog").change);
  // Kept in maintenance, as the view has it: it stays there once the change ends.
  layer_.apply(change("blog", true));
  EXPECT_TRUE(site("blog").outlastsChange);
  EXPECT_FALSE(site("shop").outlastsChange);
  EXPECT_FALSE(site("new").outlastsChange) << "the view does not have it";
}

TEST_P(ChangeLayerTest, RevertTakesTheChangeAwayAndTheSiteIsAsTheViewSays) {
  layer_.loaded(view({{"shop", true}}), {}, {});
  layer_.apply(change("shop", false));
  layer_.apply(change("new", true));
  EXPECT_TRUE(layer_.revert("shop"));
  EXPECT_TRUE(layer_.revert("new"));
  EXPECT_FALSE(layer_.revert("shop"));
  EXPECT_EQ(sites(), "shop+ ");
  EXPECT_FALSE(site("shop").change);
}

TEST_P(ChangeLayerTest, AChangeEndsAtItsTimeAndTheEarliestEndIsTold) {
  layer_.loaded(view({{"shop", true}, {"blog", true}}), {}, {});
  layer_.apply(change("shop", false, {}, false, kStart, kStart + 10min));
  layer_.apply(change("blog", false, {}, false, kStart, kStart + 5min));
  EXPECT_EQ(layer_.nextEnd(), kStart + 5min);
  EXPECT_TRUE(layer_.expire().empty());
  now_ = kStart + 5min;
  EXPECT_EQ(layer_.expire(), std::vector<std::string>{"blog"});
  EXPECT_EQ(sites(), "shop- blog+ ");
  EXPECT_EQ(layer_.nextEnd(), kStart + 10min);
  now_ = kStart + 11min;
  EXPECT_EQ(layer_.expire(), std::vector<std::string>{"shop"});
  EXPECT_EQ(layer_.nextEnd(), std::nullopt);
  EXPECT_EQ(sites(), "shop+ blog+ ");
}

INSTANTIATE_TEST_SUITE_P(BothWays, ChangeLayerTest, ::testing::Values(Lasting::kUntilNextLoad, Lasting::kInTable));

TEST(ChangeLayer, WithoutATableALoadDropsTheChangesAndAChangeKeepsItsPlace) {
  DomainList list;
  ChangeLayer layer(list, Lasting::kUntilNextLoad, [] { return kStart; });
  layer.loaded(view({}), {}, {});
  layer.apply(change("a", true));
  layer.apply(change("b", true));
  layer.apply(change("a", false));  // an edit in place: "a" stays before "b"
  ASSERT_EQ(list.snapshot()->size(), 3u);
  EXPECT_EQ((*list.snapshot())[1]->name, "a");
  EXPECT_FALSE((*list.snapshot())[1]->enable);
  layer.loaded(view({{"c", false}}), {change("ignored", true)}, layer.mark());
  ASSERT_EQ(list.snapshot()->size(), 2u);
  EXPECT_EQ((*list.snapshot())[1]->name, "c");
}

TEST(ChangeLayer, WithATableRowsApplyInTheirOrderAndRowsThatHaveEndedAreSkipped) {
  DomainList list;
  ChangeLayer layer(list, Lasting::kInTable, [] { return kStart; });
  // Out of order on purpose: the time, then the name, decides.
  layer.loaded(view({{"shop", false}}),
               {change("z", true, {}, false, kStart - 1min), change("a", true, {}, false, kStart - 2min),
                change("b", true, {}, false, kStart - 2min), change("shop", false, {"x"}, true, kStart - 3min),
                change("gone", true, {}, false, kStart - 5min, kStart - 1s)},
               {});
  std::vector<std::string> names;
  for (const auto& record : *list.snapshot()) names.push_back(record->name);
  EXPECT_EQ(names, (std::vector<std::string>{maintenanceHost, "shop", "a", "b", "z"}));
  EXPECT_EQ(layer.appliedAtLastLoad(), 4u);
  EXPECT_EQ(layer.nextEnd(), std::nullopt) << "an ended row is not told as an end";
  EXPECT_FALSE((*list.snapshot())[1]->tls) << "the view's TLS stays";
}

TEST(ChangeLayer, ALoadThatReadTheTableBeforeAChangeCommittedKeepsTheChange) {
  DomainList list;
  ChangeLayer layer(list, Lasting::kInTable, [] { return kStart; });
  layer.loaded(view({{"shop", true}}), {}, {});
  // The load takes its mark and reads the table; the change commits and is
  // applied; then the load ends with rows that do not hold it.
  const ChangeLayer::Mark mark = layer.mark();
  layer.apply(change("shop", false, {}, false, kStart + 1s));
  layer.loaded(view({{"shop", true}}), {}, mark);
  EXPECT_FALSE((*list.snapshot())[1]->enable);
  // A load that read after the change finds its row, and drops nothing either.
  layer.loaded(view({{"shop", true}}), {change("shop", false, {}, false, kStart + 1s)}, layer.mark());
  EXPECT_FALSE((*list.snapshot())[1]->enable);
  // A later load that no longer finds the row (another replica reverted it) follows the table.
  layer.loaded(view({{"shop", true}}), {}, layer.mark());
  EXPECT_TRUE((*list.snapshot())[1]->enable);
}

// Between loads the table alone is read: its rows go on the view as last
// loaded. A read is dropped before the first load, whose view it would
// lack, and once a load came between its mark and its end, since that
// load's rows may be newer; this replica's own changes stay on top.
TEST(ChangeLayer, ATableReadBetweenLoadsGoesOnTheLastViewUnlessALoadCameFirst) {
  DomainList list;
  ChangeLayer layer(list, Lasting::kInTable, [] { return kStart; });
  const auto names = [&] {
    std::string out;
    for (const auto& record : *list.snapshot()) out += record->name + (record->enable ? "+ " : "- ");
    return out;
  };
  EXPECT_FALSE(layer.changesRead({change("new", true)}, layer.mark()));
  EXPECT_EQ(list.snapshot()->size(), 0u);

  layer.loaded(view({{"shop", true}, {"blog", false}}), {}, layer.mark());
  EXPECT_TRUE(layer.changesRead({change("shop", false), change("new", true)}, layer.mark()));
  EXPECT_EQ(names(), maintenanceHost + "+ shop- blog+ new+ ");
  EXPECT_EQ(layer.appliedAtLastLoad(), 2u);

  // A load put in place while the read ran: the read's rows are older.
  const ChangeLayer::Mark before = layer.mark();
  layer.loaded(view({{"shop", true}, {"blog", false}}), {change("blog", false)}, layer.mark());
  EXPECT_FALSE(layer.changesRead({change("shop", false)}, before));
  EXPECT_EQ(names(), maintenanceHost + "+ shop+ blog- ");

  // A change of this replica's, committed after the read's mark.
  const ChangeLayer::Mark mark = layer.mark();
  layer.apply(change("shop", false, {}, false, kStart + 1s));
  EXPECT_TRUE(layer.changesRead({}, mark));
  EXPECT_EQ(names(), maintenanceHost + "+ shop- blog+ ");
}

TEST(ChangeLayer, ANewerRowOfAnotherReplicaWinsOverThisReplicasOlderChange) {
  DomainList list;
  ChangeLayer layer(list, Lasting::kInTable, [] { return kStart; });
  layer.loaded(view({{"shop", true}}), {}, {});
  const ChangeLayer::Mark mark = layer.mark();
  layer.apply(change("shop", false, {}, false, kStart + 1s));
  SiteChange theirs = change("shop", true, {"other"}, false, kStart + 2s);
  theirs.note.by = "two";
  layer.loaded(view({{"shop", true}}), {theirs}, mark);
  EXPECT_EQ((*list.snapshot())[1]->hosts, std::vector<std::string>{"other"});
}

// Loads that fail for days while the table takes writes: what this replica
// keeps for the next load is the latest change of each name, and that load
// still gives each name its latest state.
TEST(ChangeLayer, ChangesNoLoadHasReadAreKeptOneANameAndTheLatestWins) {
  DomainList list;
  ChangeLayer layer(list, Lasting::kInTable, [] { return kStart; });
  layer.loaded(view({{"shop", true}, {"blog", true}}), {}, {});
  const ChangeLayer::Mark beforeAll = layer.mark();
  for (int i = 0; i < 1000; ++i) {
    const UtcTime at = kStart + std::chrono::milliseconds(2 * i);
    layer.apply(change("shop", i % 2 == 0, {}, false, at));
    layer.apply(change("blog", false, {"b" + std::to_string(i)}, false, at));
    if (i % 3 == 1) layer.revert("blog", at + 1ms);
  }
  EXPECT_EQ(layer.unseenOwnChanges(), 2u);
  // A load that read the table before any of them: the rows it found are stale.
  layer.loaded(view({{"shop", true}, {"blog", true}}), {change("blog", true, {"stale"}, false, kStart - 1s)}, beforeAll);
  const Snapshot sites = list.snapshot();
  EXPECT_FALSE((*sites)[1]->enable) << "the last change of shop disabled it";
  EXPECT_EQ((*sites)[2]->hosts, std::vector<std::string>{"b999"});
  EXPECT_EQ(layer.unseenOwnChanges(), 2u) << "that load read none of them";
  layer.loaded(view({{"shop", true}, {"blog", true}}), {}, layer.mark());
  EXPECT_EQ(layer.unseenOwnChanges(), 0u);
}

// A change that ends takes with it the change of its name that it had
// replaced, even for a load that read the table before both.
TEST(ChangeLayer, AChangeThatEndedBringsNoEarlierChangeOfItsNameBack) {
  DomainList list;
  UtcTime now = kStart;
  ChangeLayer layer(list, Lasting::kInTable, [&] { return now; });
  layer.loaded(view({{"shop", true}}), {}, {});
  const ChangeLayer::Mark mark = layer.mark();
  layer.apply(change("shop", false, {"first"}, false, kStart + 1s));
  layer.apply(change("shop", false, {"second"}, false, kStart + 2s, kStart + 10s));
  now = kStart + 11s;
  EXPECT_EQ(layer.expire(), std::vector<std::string>{"shop"});
  layer.loaded(view({{"shop", true}}), {}, mark);
  EXPECT_TRUE((*list.snapshot())[1]->enable);
  EXPECT_EQ((*list.snapshot())[1]->hosts, std::vector<std::string>{"shop"}) << "the site is as the view says";
}

// Changes answered while loads run back to back: each is in the list from
// the moment it returns until a later change of its name.
TEST(ChangeLayerRace, NoLoadDropsAChangeThatWasApplied) {
  DomainList list;
  ChangeLayer layer(list, Lasting::kInTable, [] { return kStart; });
  layer.loaded(view({}), {}, {});
  std::atomic<bool> done{false};
  std::atomic<int> loadsDone{0};
  std::vector<SiteChange> table;  // what a load would read: written by the changer before it applies
  std::mutex tableMutex;
  std::thread loads([&] {
    while (!done) {
      const ChangeLayer::Mark mark = layer.mark();
      std::vector<SiteChange> rows;
      {
        std::lock_guard lock(tableMutex);
        rows = table;
      }
      // Slow enough that changes land between its read and its end.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      layer.loaded(view({}), std::move(rows), mark);
      ++loadsDone;
    }
  });
  for (int i = 0; i < 100; ++i) {
    SiteChange made = change("site" + std::to_string(i % 7), true, {"h" + std::to_string(i)}, false, kStart + std::chrono::milliseconds(i));
    {
      std::lock_guard lock(tableMutex);
      std::erase_if(table, [&](const SiteChange& c) { return c.name == made.name; });
      table.push_back(made);
    }
    layer.apply(made);
    // Until two loads have ended since: one that may have read before the row, one after.
    const int seen = loadsDone;
    while (loadsDone < seen + 2) {
      bool found = false;
      for (const auto& record : *list.snapshot()) found |= record->name == made.name && record->hosts == made.hosts;
      ASSERT_TRUE(found) << "change " << i << " was dropped";
    }
  }
  done = true;
  loads.join();
}

}  // namespace
}  // namespace varnel
