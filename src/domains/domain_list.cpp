#include "domains/domain_list.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace varnel {

DomainList _configs;

DomainList::DomainList() : current_(std::make_shared<const Records>()) {}

Records DomainList::startNew() { return Records{std::make_shared<const domain>(fixedEntry())}; }

void DomainList::replace(Records records) {
  auto next = std::make_shared<const Records>(std::move(records));
  Snapshot old;
  {
    std::unique_lock lock(lock_);
    old = std::exchange(current_, std::move(next));
  }
  // The old list, possibly large, is freed outside the lock.
}

Snapshot DomainList::snapshot() const {
  std::shared_lock lock(lock_);
  return current_;
}

namespace {

// Index of the first record named `name`, or -1.
std::ptrdiff_t indexOf(const Records& records, std::string_view name) {
  const auto found = std::find_if(records.begin(), records.end(),
                                  [&](const auto& record) { return record->Name == name; });
  return found == records.end() ? -1 : found - records.begin();
}

// A changed copy of `record`, to take its place.
std::shared_ptr<const domain> changedCopy(const domain& record, const std::function<void(domain&)>& change) {
  auto edited = std::make_shared<domain>(record);
  change(*edited);
  return edited;
}

}  // namespace

Snapshot DomainList::swapIn(Records next) {
  return std::exchange(current_, std::make_shared<const Records>(std::move(next)));
}

bool DomainList::findAndChange(std::string_view name, const std::function<void(domain&)>& change) {
  Snapshot old;  // declared before the lock, so the old list is freed after it is let go
  std::unique_lock lock(lock_);
  const std::ptrdiff_t at = indexOf(*current_, name);
  if (at < 0) return false;
  Records next = *current_;
  next[static_cast<std::size_t>(at)] = changedCopy(*next[static_cast<std::size_t>(at)], change);
  old = swapIn(std::move(next));
  return true;
}

void DomainList::changeOrAppend(domain incoming, const std::function<void(domain&)>& change,
                                const std::function<void(const domain&)>& appended) {
  Snapshot old;  // declared before the lock, so the old list is freed after it is let go
  std::unique_lock lock(lock_);
  Records next = *current_;
  if (const std::ptrdiff_t at = indexOf(next, incoming.Name); at >= 0) {
    next[static_cast<std::size_t>(at)] = changedCopy(*next[static_cast<std::size_t>(at)], change);
  } else {
    auto added = std::make_shared<const domain>(std::move(incoming));
    appended(*added);
    next.push_back(std::move(added));
  }
  old = swapIn(std::move(next));
}

}  // namespace varnel
