// The list as the view's rows last loaded, with the changes on top.
//
// A change (SiteChange) names a site: it goes on the first site of that
// name, giving it the change's enable flag and hosts (its TLS stays the
// view's); where no site has the name, the site is appended with all four
// fields. A change whose end has passed is not applied. The list in the
// DomainList is always the view's rows with every change in force on top,
// put together again whenever either side moves.
//
// Two ways for changes to last:
//   - kUntilNextLoad: changes are kept here, in the order they first came;
//     a successful load drops them all and leaves the view's list.
//   - kInTable: changes are rows of a table that every load reads; a load
//     brings the table's rows, in their order (the time of the change, then
//     the name). A change this replica made is applied at once, after its
//     row was committed, and stays applied across any load that may have
//     read the table before that commit: no load drops it.
//
// Thread-safety: every member may be called from any thread at once. One
// mutex orders the changes and the loads; the list's own lock is taken
// only to put the new list in place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domains/domain_list.h"
#include "domains/site_change.h"

namespace varnel {

class ChangeLayer {
 public:
  enum class Lasting { kUntilNextLoad, kInTable };

  // `now` is the clock that ends changes. The list must outlive the layer.
  ChangeLayer(DomainList& list, Lasting lasting, std::function<UtcTime()> now);

  Lasting lasting() const { return lasting_; }

  // Called, under the layer's lock, whenever the list was put together
  // again (so the earliest end may have moved). Set once, before use.
  void onComposed(std::function<void()> composed) { composed_ = std::move(composed); }

  // Where a load stands against this replica's own changes: taken before a
  // load reads the table, so that the changes committed after it are kept
  // on top of what the load read.
  struct Mark {
    std::uint64_t seen = 0;
    std::uint64_t loads = 0;  // the loads put in place before it
  };
  Mark mark() const;

  // A whole load: the view's rows (the fixed entry first) and, with a
  // table, its rows in their order, read after `mark` was taken.
  void loaded(Records view, std::vector<SiteChange> rows, Mark mark);
  // Between loads, with a table: its rows alone, read after `mark` was
  // taken, on top of the view's rows as the last load read them. Dropped,
  // with false, before the first load and when a load was put in place
  // since the mark, whose rows may be newer than these.
  bool changesRead(std::vector<SiteChange> rows, Mark mark);

  // The first site of that name as the list stands, or nullopt.
  std::optional<Domain> find(std::string_view name) const;

  // Puts a change on top of the list, in place of any change of its name.
  void apply(SiteChange change);
  // The same, decided under the layer's lock so that changes of one name
  // never interleave: `decide` gets the first site of that name as the
  // list stands (null when there is none) and returns the change, or
  // nullopt for none. `decide` must be quick and must not block. Whether
  // a change was applied.
  bool change(std::string_view name, const std::function<std::optional<SiteChange>(const Domain*)>& decide);

  // The time by the layer's clock.
  UtcTime now() const { return now_(); }
  // Takes the change of that name away, and its site goes back to what
  // the view says. Whether there was one. `at` (the database's clock) is
  // when the row went, so that a newer row read by a racing load wins.
  bool revert(std::string_view name, std::optional<UtcTime> at = std::nullopt);

  // Takes away the changes whose end has come, and puts the list together
  // again: the names whose change ended.
  std::vector<std::string> expire();
  // The earliest end of a change in force.
  std::optional<UtcTime> nextEnd() const;

  // Changes applied to the list by the last read of the table, by a load
  // or between loads (those in force).
  std::size_t appliedAtLastLoad() const;
  // The changes in force, in the order they are applied.
  std::vector<SiteChange> changes() const;
  // With a table: this replica's changes and reverts that no load has yet
  // read, at most one a name (the latest), however long loads fail.
  std::size_t unseenOwnChanges() const;

 private:
  struct Entry {
    SiteChange change;
    std::shared_ptr<const ChangeNote> note;
  };
  // This replica's own change or revert, kept until a load whose mark is past it.
  struct Own {
    std::uint64_t seq;
    std::string name;
    std::optional<Entry> entry;  // nullopt: a revert
    std::optional<UtcTime> at;   // of the change, or of the revert
  };

  void applyLocked(SiteChange change);    // mutex_ held
  void upsert(Entry entry);               // mutex_ held
  bool erase(std::string_view name);      // mutex_ held
  void applyOwn(const Own& own);          // mutex_ held; a newer change of the name wins
  void keepOwn(Own own);                  // mutex_ held; in place of the name's earlier one
  void takeRows(std::vector<SiteChange> rows, Mark mark);  // mutex_ held; the table's rows, then own changes
  std::size_t compose(UtcTime now);       // mutex_ held; returns the changes applied

  DomainList& list_;
  const Lasting lasting_;
  const std::function<UtcTime()> now_;
  std::function<void()> composed_;
  mutable std::mutex mutex_;
  Records view_;               // guarded by mutex_
  std::vector<Entry> changes_; // in the order they are applied; guarded by mutex_
  std::vector<Own> own_;       // with a table: guarded by mutex_
  std::uint64_t seq_ = 0;      // guarded by mutex_
  std::uint64_t loads_ = 0;    // loads put in place; guarded by mutex_
  std::size_t appliedAtLoad_ = 0;  // guarded by mutex_
};

}  // namespace varnel
