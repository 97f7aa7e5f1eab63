#include "limits/pinned_answers.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <string>

#include "base/contract_texts.h"

namespace varnel {
namespace {

// A kernel copy holds the body a second time.
std::size_t sizeOf(const SharedEntity& entity) {
  return entity.headerLines.size() + entity.body.size() * (entity.kernelCopy ? 2 : 1);
}

}  // namespace

PinnedAnswers::PinnedAnswers(std::size_t budgetBytes, LogSink log)
    : budget_(budgetBytes), log_(std::move(log)) {}

void PinnedAnswers::pin(const void* holder, std::string_view client, const SharedEntity& entity,
                        std::function<void()> close) {
  if (entity.generation == 0) return;
  std::vector<std::function<void()>> closing;
  {
    std::lock_guard lock(mutex_);
    auto& pinned = pinned_[Key{entity.generation, &entity}];
    if (pinned.holders.empty()) {
      pinned.bytes = sizeOf(entity);
      if (entity.generation < newest_) olderBytes_ += pinned.bytes;
    }
    pinned.holders.push_back(Holder{holder, std::string(client), ++pins_, std::move(close)});
    if (entity.generation > newest_) {
      // Every entity pinned so far is older now.
      newest_ = entity.generation;
      olderBytes_ = 0;
      for (const auto& [key, other] : pinned_) {
        if (key.first < newest_) olderBytes_ += other.bytes;
      }
    }
    closing = evictPastBudget();
  }
  if (closing.empty()) return;
  closed_.fetch_add(closing.size(), std::memory_order_relaxed);
  if (const auto count = logLimit_.count(closing.size()); count && log_) {
    log_(Priority::kWarning, std::string(texts::kConnectionsClosed) + std::to_string(*count) + " connections holding answers of older versions past the " +
         std::to_string(budget_ / bounds::kMiB) + " MiB budget");
  }
  for (auto& call : closing) call();
}

// Rare: only a new version, or a reader that starts on an old one, makes
// the older bytes grow; so the clients' shares are counted afresh here.
std::vector<std::function<void()>> PinnedAnswers::evictPastBudget() {
  std::vector<std::function<void()>> closing;
  if (olderBytes_ <= budget_) return closing;
  // Each client's share counts an entity once for each of its connections
  // that pins it: closing one of them alone does not free it.
  struct Share {
    std::size_t bytes = 0;
    std::vector<std::pair<std::uint64_t, Key>> pins;  // (order, entity)
  };
  std::map<std::string, Share, std::less<>> shares;  // copies: holders move as others go
  for (const auto& [key, pinned] : pinned_) {
    if (key.first >= newest_) break;
    for (const auto& holder : pinned.holders) {
      auto& share = shares[holder.client];
      share.bytes += pinned.bytes;
      share.pins.emplace_back(holder.order, key);
    }
  }
  std::set<std::pair<std::size_t, const std::string*>> byBytes;  // the most last
  for (auto& [client, share] : shares) {
    std::sort(share.pins.begin(), share.pins.end());  // the newest last
    byBytes.emplace(share.bytes, &client);
  }
  while (olderBytes_ > budget_ && !byBytes.empty()) {
    const auto most = std::prev(byBytes.end());
    const std::string* client = most->second;
    byBytes.erase(most);
    auto& share = shares.find(*client)->second;
    const auto [order, key] = share.pins.back();
    share.pins.pop_back();
    const auto pinned = pinned_.find(key);
    share.bytes -= pinned->second.bytes;
    if (share.bytes > 0) byBytes.emplace(share.bytes, client);
    auto& holders = pinned->second.holders;
    const auto it = std::find_if(holders.begin(), holders.end(), [order = order](const Holder& h) { return h.order == order; });
    closing.push_back(std::move(it->close));
    drop(pinned, static_cast<std::size_t>(it - holders.begin()));
  }
  return closing;
}

void PinnedAnswers::drop(std::map<Key, Pinned>::iterator pinned, std::size_t index) {
  auto& holders = pinned->second.holders;
  holders.erase(holders.begin() + static_cast<std::ptrdiff_t>(index));
  if (!holders.empty()) return;
  if (pinned->first.first < newest_) olderBytes_ -= pinned->second.bytes;
  pinned_.erase(pinned);
}

void PinnedAnswers::unpin(const void* holder, const SharedEntity& entity) {
  if (entity.generation == 0) return;
  std::lock_guard lock(mutex_);
  const auto found = pinned_.find(Key{entity.generation, &entity});
  if (found == pinned_.end()) return;  // closed for the budget already
  auto& holders = found->second.holders;
  const auto it = std::find_if(holders.begin(), holders.end(), [&](const Holder& h) { return h.holder == holder; });
  if (it != holders.end()) drop(found, static_cast<std::size_t>(it - holders.begin()));
}

std::size_t PinnedAnswers::olderBytes() const {
  std::lock_guard lock(mutex_);
  return olderBytes_;
}

}  // namespace varnel
