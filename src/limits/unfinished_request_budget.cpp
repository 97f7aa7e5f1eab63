/*
 * Counts the bytes of unfinished requests per connection and per client, and sheds from the client
 * holding the most once the total passes the budget. Tickets, clients and the order by size are
 * three views of the same holdings, so changes go through recount() and drop() under one mutex.
 * hold() collects the close calls there and runs them after unlocking.
 */
#include "limits/unfinished_request_budget.h"

#include <iterator>
#include <vector>

#include "base/contract_texts.h"

namespace varnel {

UnfinishedRequestBudget::UnfinishedRequestBudget(std::size_t budgetBytes, LogSink log)
    : budget_(budgetBytes), log_(std::move(log)) {}

UnfinishedRequestBudget::Ticket UnfinishedRequestBudget::hold(Ticket ticket, std::string_view client,
                                                              std::size_t bytes, std::function<void()> close) {
  if (bytes <= kUncountedBytes) {
    release(ticket);
    return 0;
  }
  std::vector<std::function<void()>> closing;
  {
    std::lock_guard lock(mutex_);
    if (ticket == 0) {
      ticket = nextTicket_++;
      auto owner = clients_.find(client);
      if (owner == clients_.end()) owner = clients_.emplace(std::string(client), Client{}).first;
      owner->second.tickets.insert(ticket);
      // Starts at zero bytes, so the code below counts new and known tickets alike. The stored
      // iterator stays valid while other clients come and go.
      held_.emplace(ticket, Held{0, owner, std::move(close)});
    }
    const auto found = held_.find(ticket);
    if (found == held_.end()) return ticket;  // closed for the budget already
    auto& held = found->second;
    bytes_ = bytes_ + bytes - held.bytes;
    recount(held.client, held.client->second.bytes + bytes - held.bytes);
    held.bytes = bytes;
    // The largest client is looked up afresh each round. With a budget of 10000, A holding two
    // times 4000 and B 3000, the total is 11000: A's newest ticket goes and 7000 remain.
    while (bytes_ > budget_ && !byBytes_.empty()) {
      const auto& most = clients_.find(*byBytes_.rbegin()->second)->second;
      closing.push_back(drop(held_.find(*most.tickets.rbegin())));
    }
  }
  if (closing.empty()) return ticket;
  closed_.fetch_add(closing.size(), std::memory_order_relaxed);
  if (const auto count = logLimit_.count(closing.size()); count && log_) {
    log_(Priority::kWarning, std::string(texts::kConnectionsClosed) + std::to_string(*count) + " connections holding unfinished requests past the " +
         std::to_string(budget_ / bounds::kMiB) + " MiB budget");
  }
  for (auto& call : closing) call();
  return ticket;
}

void UnfinishedRequestBudget::recount(Clients::iterator client, std::size_t bytes) {
  // The old count is part of the set's key, so the entry must go before the count changes. A
  // client at zero has no entry.
  byBytes_.erase({client->second.bytes, &client->first});
  client->second.bytes = bytes;
  if (bytes > 0) byBytes_.insert({bytes, &client->first});
}

std::function<void()> UnfinishedRequestBudget::drop(std::map<Ticket, Held>::iterator held) {
  auto client = held->second.client;
  bytes_ -= held->second.bytes;
  recount(client, client->second.bytes - held->second.bytes);
  client->second.tickets.erase(held->first);
  // byBytes_ points at this map's key. With the last ticket gone the count is zero, so recount()
  // has already removed that pointer.
  if (client->second.tickets.empty()) clients_.erase(client);
  auto close = std::move(held->second.close);
  held_.erase(held);
  return close;
}

void UnfinishedRequestBudget::release(Ticket ticket) {
  if (ticket == 0) return;
  std::lock_guard lock(mutex_);
  const auto found = held_.find(ticket);
  // The returned close call is discarded without being run.
  if (found != held_.end()) drop(found);
}

std::size_t UnfinishedRequestBudget::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::size_t UnfinishedRequestBudget::bytesOf(std::string_view client) const {
  std::lock_guard lock(mutex_);
  const auto found = clients_.find(client);
  return found == clients_.end() ? 0 : found->second.bytes;
}

}  // namespace varnel
