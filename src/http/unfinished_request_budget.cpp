/*
 * Keeps a running total of what counted connections hold and, past the budget, closes those
 * counted longest. hold() records a ticket's new size, then takes entries from the front of a map
 * keyed by rising ticket numbers, so a ticket keeps its place when its size changes. The close
 * calls are gathered under the mutex and run after it is let go.
 */
#include "http/unfinished_request_budget.h"

#include <string>
#include <utility>
#include <vector>

namespace varnel {

UnfinishedRequestBudget::UnfinishedRequestBudget(std::size_t budgetBytes, std::function<void(std::string_view)> log)
    : budget_(budgetBytes), log_(std::move(log)) {}

UnfinishedRequestBudget::Ticket UnfinishedRequestBudget::hold(Ticket ticket, std::size_t bytes, std::function<void()> close) {
  if (bytes <= kUncountedBytes) {
    release(ticket);
    return 0;
  }
  std::vector<std::function<void()>> closing;
  {
    std::lock_guard lock(mutex_);
    if (ticket == 0) {
      ticket = nextTicket_++;
      held_.emplace(ticket, Held{0, std::move(close)});
    }
    const auto found = held_.find(ticket);
    if (found == held_.end()) return ticket;  // closed for the budget already
    bytes_ += bytes;
    // Only the change counts: at a total of 5000, a ticket going from 2000 to 3000 bytes leaves
    // 6000.
    bytes_ -= std::exchange(found->second.bytes, bytes);
    // This can drop the caller's own ticket, which is still returned.
    while (bytes_ > budget_ && !held_.empty()) {
      auto oldest = held_.begin();
      bytes_ -= oldest->second.bytes;
      closing.push_back(std::move(oldest->second.close));
      held_.erase(oldest);
    }
  }
  if (closing.empty()) return ticket;
  closed_.fetch_add(closing.size(), std::memory_order_relaxed);
  if (const auto count = logLimit_.count(closing.size()); count && log_) {
    log_("http: closed " + std::to_string(*count) + " connections holding unfinished requests past the " +
         std::to_string(budget_ / (1024 * 1024)) + " MiB budget");
  }
  for (auto& call : closing) call();
  return ticket;
}

void UnfinishedRequestBudget::release(Ticket ticket) {
  if (ticket == 0) return;
  std::lock_guard lock(mutex_);
  const auto found = held_.find(ticket);
  if (found == held_.end()) return;
  bytes_ -= found->second.bytes;
  held_.erase(found);
}

std::size_t UnfinishedRequestBudget::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

}  // namespace varnel
