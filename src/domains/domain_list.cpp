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

bool DomainList::findAndChange(std::string_view name, const std::function<void(domain&)>& change) {
  Snapshot old;
  std::unique_lock lock(lock_);
  const Records& records = *current_;
  const auto found = std::find_if(records.begin(), records.end(),
                                  [&](const auto& record) { return record->Name == name; });
  if (found == records.end()) return false;
  auto edited = std::make_shared<domain>(**found);
  change(*edited);
  Records next = records;
  next[static_cast<std::size_t>(found - records.begin())] = std::move(edited);
  old = std::exchange(current_, std::make_shared<const Records>(std::move(next)));
  return true;
}

void DomainList::changeOrAppend(domain incoming, const std::function<void(domain&)>& change,
                                const std::function<void(const domain&)>& appended) {
  Snapshot old;
  std::unique_lock lock(lock_);
  Records next = *current_;
  const auto found = std::find_if(next.begin(), next.end(),
                                  [&](const auto& record) { return record->Name == incoming.Name; });
  if (found != next.end()) {
    auto edited = std::make_shared<domain>(**found);
    change(*edited);
    *found = std::move(edited);
  } else {
    auto added = std::make_shared<const domain>(std::move(incoming));
    appended(*added);
    next.push_back(std::move(added));
  }
  old = std::exchange(current_, std::make_shared<const Records>(std::move(next)));
}

void DomainList::append(domain record) {
  Snapshot old;
  std::unique_lock lock(lock_);
  Records next = *current_;
  next.push_back(std::make_shared<const domain>(std::move(record)));
  old = std::exchange(current_, std::make_shared<const Records>(std::move(next)));
}

}  // namespace varnel
