#include "domains/change_layer.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace varnel {
namespace {

// The end itself is outside: with an end at 100 the change holds at 99 and is over at 100. A
// change without an end stays in force.
bool inForce(const SiteChange& change, UtcTime now) { return !change.note.until || *change.note.until > now; }

// The table's order: the time of the change, then the name.
bool before(const SiteChange& a, const SiteChange& b) {
  if (a.note.at != b.note.at) return a.note.at < b.note.at;
  return a.name < b.name;
}

}  // namespace

ChangeLayer::ChangeLayer(DomainList& list, Lasting lasting, std::function<UtcTime()> now)
    : list_(list), lasting_(lasting), now_(std::move(now)) {}

ChangeLayer::Mark ChangeLayer::mark() const {
  std::lock_guard lock(mutex_);
  return Mark{seq_, loads_};
}

void ChangeLayer::upsert(Entry entry) {
  const auto same = [&](const Entry& e) { return e.change.name == entry.change.name; };
  const auto found = std::find_if(changes_.begin(), changes_.end(), same);
  if (lasting_ == Lasting::kUntilNextLoad && found != changes_.end()) {
    // Without a table a change keeps the place its name first took, as an
    // edit of the list in place would.
    *found = std::move(entry);
    return;
  }
  // The old entry goes before the search, so that the iterator found below is still valid at the
  // insert. With a at 10 and b at 30, a new change of a at 40 leaves b, then a.
  if (found != changes_.end()) changes_.erase(found);
  const auto at = lasting_ == Lasting::kInTable
                      ? std::upper_bound(changes_.begin(), changes_.end(), entry,
                                         [](const Entry& a, const Entry& b) { return before(a.change, b.change); })
                      : changes_.end();
  changes_.insert(at, std::move(entry));
}

bool ChangeLayer::erase(std::string_view name) {
  const auto found =
      std::find_if(changes_.begin(), changes_.end(), [&](const Entry& e) { return e.change.name == name; });
  if (found == changes_.end()) return false;
  changes_.erase(found);
  return true;
}

// Replays one own change or revert over freshly loaded rows. On equal times the own one wins, and
// a revert without a time wins over whatever row is there.
void ChangeLayer::applyOwn(const Own& own) {
  const auto found =
      std::find_if(changes_.begin(), changes_.end(), [&](const Entry& e) { return e.change.name == own.name; });
  // A row another replica wrote after this one's change is the newer state.
  if (found != changes_.end() && own.at && found->change.note.at > *own.at) return;
  if (own.entry) {
    upsert(*own.entry);
  } else if (found != changes_.end()) {
    changes_.erase(found);
  }
}

void ChangeLayer::keepOwn(Own own) {
  // Only the latest of a name matters to a load: it is the newest of them
  // by the database's clock, so an earlier one that a load applied first
  // would be overwritten, or kept out by the same newer row; and once the
  // latest has ended, the earlier ones it replaced must not come back.
  // Kept all, loads that keep failing while the table takes writes (the
  // view's database down, the table's up) would keep every change made.
  std::erase_if(own_, [&](const Own& kept) { return kept.name == own.name; });
  own_.push_back(std::move(own));
}

std::size_t ChangeLayer::compose(UtcTime now) {
  Records next = view_;
  std::unordered_map<std::string_view, std::size_t> first;
  first.reserve(next.size() + changes_.size());
  for (std::size_t i = 0; i < next.size(); ++i) first.emplace(next[i]->name, i);
  std::size_t applied = 0;
  for (const Entry& entry : changes_) {
    const SiteChange& change = entry.change;
    if (!inForce(change, now)) continue;
    ++applied;
    if (const auto found = first.find(change.name); found != first.end()) {
      auto edited = std::make_shared<Domain>(*next[found->second]);
      edited->outlastsChange = change.enable && edited->enable;
      edited->enable = change.enable;
      edited->hosts = change.hosts;
      edited->change = entry.note;
      next[found->second] = std::move(edited);
    } else {
      auto added = std::make_shared<const Domain>(Domain{change.name, change.hosts, change.enable, change.tls, entry.note});
      first.emplace(added->name, next.size());
      next.push_back(std::move(added));
    }
  }
  list_.replace(std::move(next));
  if (composed_) composed_();
  return applied;
}

void ChangeLayer::loaded(Records view, std::vector<SiteChange> rows, Mark mark) {
  std::lock_guard lock(mutex_);
  view_ = std::move(view);
  ++loads_;
  if (lasting_ == Lasting::kInTable) {
    takeRows(std::move(rows), mark);
  } else {
    changes_.clear();
  }
  appliedAtLoad_ = compose(now_());
}

bool ChangeLayer::changesRead(std::vector<SiteChange> rows, Mark mark) {
  std::lock_guard lock(mutex_);
  if (lasting_ != Lasting::kInTable || loads_ == 0 || mark.loads != loads_) return false;
  takeRows(std::move(rows), mark);
  appliedAtLoad_ = compose(now_());
  return true;
}

void ChangeLayer::takeRows(std::vector<SiteChange> rows, Mark mark) {
  changes_.clear();
  const UtcTime now = now_();
  std::stable_sort(rows.begin(), rows.end(), before);
  for (SiteChange& row : rows) {
    // A row whose end has passed is over: it is not applied, nor told as ended again.
    if (!inForce(row, now)) continue;
    auto note = std::make_shared<const ChangeNote>(row.note);
    changes_.push_back(Entry{std::move(row), std::move(note)});
  }
  // This replica's own changes that the read may not have seen.
  std::erase_if(own_, [&](const Own& own) { return own.seq <= mark.seen; });
  for (const Own& own : own_) applyOwn(own);
}

std::optional<Domain> ChangeLayer::find(std::string_view name) const {
  const Snapshot list = list_.snapshot();
  for (const auto& record : *list) {
    if (record->name == name) return *record;
  }
  return std::nullopt;
}

void ChangeLayer::apply(SiteChange change) {
  std::lock_guard lock(mutex_);
  applyLocked(std::move(change));
}

bool ChangeLayer::change(std::string_view name,
                         const std::function<std::optional<SiteChange>(const Domain*)>& decide) {
  std::lock_guard lock(mutex_);
  // Taken under the lock, so no other change can slip in between what decide sees and what is
  // applied. The snapshot also keeps the record behind the pointer alive during the call.
  const Snapshot list = list_.snapshot();
  const Domain* found = nullptr;
  for (const auto& record : *list) {
    if (record->name == name) {
      found = record.get();
      break;
    }
  }
  std::optional<SiteChange> made = decide(found);
  if (!made) return false;
  applyLocked(std::move(*made));
  return true;
}

void ChangeLayer::applyLocked(SiteChange change) {
  auto note = std::make_shared<const ChangeNote>(change.note);
  Entry entry{std::move(change), std::move(note)};
  if (lasting_ == Lasting::kInTable) keepOwn(Own{++seq_, entry.change.name, entry, entry.change.note.at});
  upsert(std::move(entry));
  compose(now_());
}

bool ChangeLayer::revert(std::string_view name, std::optional<UtcTime> at) {
  std::lock_guard lock(mutex_);
  if (lasting_ == Lasting::kInTable) keepOwn(Own{++seq_, std::string(name), std::nullopt, at});
  if (!erase(name)) return false;
  compose(now_());
  return true;
}

std::vector<std::string> ChangeLayer::expire() {
  std::lock_guard lock(mutex_);
  const UtcTime now = now_();
  std::vector<std::string> ended;
  std::erase_if(changes_, [&](const Entry& entry) {
    if (inForce(entry.change, now)) return false;
    ended.push_back(entry.change.name);
    return true;
  });
  // Own changes that ended are over for a later load too.
  std::erase_if(own_, [&](const Own& own) { return own.entry && !inForce(own.entry->change, now); });
  if (!ended.empty()) compose(now);
  return ended;
}

std::optional<UtcTime> ChangeLayer::nextEnd() const {
  std::lock_guard lock(mutex_);
  std::optional<UtcTime> earliest;
  for (const Entry& entry : changes_) {
    const auto& until = entry.change.note.until;
    if (until && (!earliest || *until < *earliest)) earliest = until;
  }
  return earliest;
}

std::size_t ChangeLayer::appliedAtLastLoad() const {
  std::lock_guard lock(mutex_);
  return appliedAtLoad_;
}

std::size_t ChangeLayer::unseenOwnChanges() const {
  std::lock_guard lock(mutex_);
  return own_.size();
}

std::vector<SiteChange> ChangeLayer::changes() const {
  std::lock_guard lock(mutex_);
  std::vector<SiteChange> out;
  out.reserve(changes_.size());
  for (const Entry& entry : changes_) out.push_back(entry.change);
  return out;
}

}  // namespace varnel
