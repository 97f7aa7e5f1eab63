/*
 * Tracks which shared entities are still held by answers and, once those of older generations take
 * more than a byte budget, closes the holders of the oldest first. pin() adds a holder and may
 * evict, unpin() takes one away, and both keep olderBytes_ equal to the summed sizes of the
 * entries below newest_. One mutex guards that state; the close callbacks and the log line run
 * after it is released.
 */
#include "http/pinned_answers.h"

#include <algorithm>
#include <string>

namespace varnel {
namespace {

// A kernel copy holds the body a second time.
std::size_t sizeOf(const SharedEntity& entity) {
  return entity.headerLines.size() + entity.body.size() * (entity.kernelCopy ? 2 : 1);
}

}  // namespace

PinnedAnswers::PinnedAnswers(std::size_t budgetBytes, std::function<void(std::string_view)> log)
    : budget_(budgetBytes), log_(std::move(log)) {}

void PinnedAnswers::pin(const void* holder, const SharedEntity& entity, std::function<void()> close) {
  if (entity.generation == 0) return;
  std::vector<std::function<void()>> closing;
  {
    std::lock_guard lock(mutex_);
    auto& pinned = pinned_[Key{entity.generation, &entity}];
    // An entity's size counts once, with its first holder, however many answers share it.
    if (pinned.holders.empty()) {
      pinned.bytes = sizeOf(entity);
      if (entity.generation < newest_) olderBytes_ += pinned.bytes;
    }
    pinned.holders.emplace_back(holder, std::move(close));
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
    log_("http: closed " + std::to_string(*count) + " connections holding answers of older versions past the " +
         std::to_string(budget_ / (1024 * 1024)) + " MiB budget");
  }
  // The lock is released by now, so a callback may itself call unpin(), which takes the same
  // mutex.
  for (auto& close : closing) close();
}

std::vector<std::function<void()>> PinnedAnswers::evictPastBudget() {
  std::vector<std::function<void()>> closing;
  // The newest generation is never evicted, even when it alone is over the budget. With 10 MiB
  // allowed and older entries of 6 and 8 MiB, dropping the oldest leaves 8 and the loop ends.
  while (olderBytes_ > budget_ && !pinned_.empty() && pinned_.begin()->first.first < newest_) {
    auto oldest = pinned_.begin();
    olderBytes_ -= oldest->second.bytes;
    for (auto& [holder, close] : oldest->second.holders) closing.push_back(std::move(close));
    pinned_.erase(oldest);
  }
  return closing;
}

void PinnedAnswers::unpin(const void* holder, const SharedEntity& entity) {
  if (entity.generation == 0) return;
  std::lock_guard lock(mutex_);
  const auto found = pinned_.find(Key{entity.generation, &entity});
  if (found == pinned_.end()) return;  // closed for the budget already
  auto& holders = found->second.holders;
  const auto it = std::find_if(holders.begin(), holders.end(), [&](const auto& h) { return h.first == holder; });
  if (it == holders.end()) return;
  holders.erase(it);
  if (!holders.empty()) return;
  // An entry of the newest generation was never added to olderBytes_, so there is nothing to take
  // off for it.
  if (found->first.first < newest_) olderBytes_ -= found->second.bytes;
  pinned_.erase(found);
}

std::size_t PinnedAnswers::olderBytes() const {
  std::lock_guard lock(mutex_);
  return olderBytes_;
}

}  // namespace varnel
