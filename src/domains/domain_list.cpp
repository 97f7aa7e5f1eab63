#include "domains/domain_list.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace varnel {

DomainList::DomainList() : current_(std::make_shared<const Records>()) {}

Records DomainList::startNew() { return Records{std::make_shared<const Domain>(fixedEntry())}; }

namespace {

bool sameRecords(const Records& a, const Records& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const auto& x, const auto& y) { return x == y || *x == *y; });
}

}  // namespace

bool DomainList::replace(Records records) {
  // Compared outside the lock: a large list takes a while, and polls go on.
  const Snapshot seen = snapshot();
  const bool same = sameRecords(*seen, records);
  auto next = same ? nullptr : std::make_shared<const Records>(std::move(records));
  Snapshot old;
  {
    std::unique_lock lock(lock_);
    // A change made meanwhile is replaced, as it would be by any load.
    if (same && current_ == seen) return false;
    if (!next) next = std::make_shared<const Records>(std::move(records));
    old = std::exchange(current_, std::move(next));
    versions_.fetch_add(1, std::memory_order_relaxed);
  }
  // The old list, possibly large, is freed outside the lock.
  return true;
}

Snapshot DomainList::snapshot() const {
  std::shared_lock lock(lock_);
  return current_;
}

namespace {

// Index of the first record named `name`, or -1.
std::ptrdiff_t indexOf(const Records& records, std::string_view name) {
  const auto found = std::find_if(records.begin(), records.end(),
                                  [&](const auto& record) { return record->name == name; });
  return found == records.end() ? -1 : found - records.begin();
}

// A changed copy of `record`, to take its place.
std::shared_ptr<const Domain> changedCopy(const Domain& record, const std::function<void(Domain&)>& change) {
  auto edited = std::make_shared<Domain>(record);
  change(*edited);
  return edited;
}

}  // namespace

Snapshot DomainList::swapIn(Records next) {
  versions_.fetch_add(1, std::memory_order_relaxed);
  return std::exchange(current_, std::make_shared<const Records>(std::move(next)));
}

bool DomainList::findAndChange(std::string_view name, const std::function<void(Domain&)>& change) {
  Snapshot old;  // declared before the lock, so the old list is freed after it is let go
  std::unique_lock lock(lock_);
  const std::ptrdiff_t at = indexOf(*current_, name);
  if (at < 0) return false;
  Records next = *current_;
  next[static_cast<std::size_t>(at)] = changedCopy(*next[static_cast<std::size_t>(at)], change);
  old = swapIn(std::move(next));
  return true;
}

void DomainList::changeOrAppend(Domain incoming, const std::function<void(Domain&)>& change,
                                const std::function<void(const Domain&)>& appended) {
  Snapshot old;  // declared before the lock, so the old list is freed after it is let go
  std::unique_lock lock(lock_);
  Records next = *current_;
  if (const std::ptrdiff_t at = indexOf(next, incoming.name); at >= 0) {
    next[static_cast<std::size_t>(at)] = changedCopy(*next[static_cast<std::size_t>(at)], change);
  } else {
    auto added = std::make_shared<const Domain>(std::move(incoming));
    appended(*added);
    next.push_back(std::move(added));
  }
  old = swapIn(std::move(next));
}

}  // namespace varnel
