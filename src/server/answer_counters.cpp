/*
 * Keeps a grid of atomic counters in each shard, a row per path and a column per status. count()
 * finds the cell and adds one in the calling thread's shard; total() sums that cell over the
 * shards, and may miss additions made while it reads.
 */
#include "server/answer_counters.h"

#include <algorithm>
#include <iterator>

namespace varnel {
namespace {

// The order is the column order, which statuses() and statusIndex() share.
constexpr unsigned kCountedStatuses[] = {200, 301, 304, 400, 401, 404, 413, 431, 500, 503};

std::size_t statusIndex(unsigned status) {
  const auto* found = std::find(std::begin(kCountedStatuses), std::end(kCountedStatuses), status);
  return static_cast<std::size_t>(found - std::begin(kCountedStatuses));  // one past the end: other
}

// Each thread keeps to one shard, handed out in turn as threads first count.
std::size_t shardOfThisThread(std::size_t shards) {
  static std::atomic<std::size_t> next{0};
  // The 17th thread gets 16 % 16 = 0 and shares the first shard; the atomic add keeps both
  // threads' counts.
  thread_local const std::size_t shard = next++ % shards;
  return shard;
}

}  // namespace

AnswerCounters::AnswerCounters(std::vector<std::string> paths) : paths_(std::move(paths)) {
  // Leaves a row for "other": of 20 paths the first 15 are kept.
  if (paths_.size() > kMaxPaths - 1) paths_.resize(kMaxPaths - 1);
  paths_.push_back("other");
}

const std::vector<std::string>& AnswerCounters::statuses() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const unsigned status : kCountedStatuses) out.push_back(std::to_string(status));
    out.push_back("other");
    return out;
  }();
  return names;
}

void AnswerCounters::count(std::string_view path, unsigned status) {
  static_assert(std::size(kCountedStatuses) + 1 == kStatuses);
  std::size_t pathIndex = paths_.size() - 1;
  for (std::size_t i = 0; i + 1 < paths_.size(); ++i) {
    if (paths_[i] == path) {
      pathIndex = i;
      break;
    }
  }
  // For path 2 and status 404, at index 5, the cell is 2 * 11 + 5 = 27.
  shards_[shardOfThisThread(kShards)].counts[pathIndex * kStatuses + statusIndex(status)].fetch_add(
      1, std::memory_order_relaxed);
}

std::uint64_t AnswerCounters::total(std::size_t path, std::size_t status) const {
  std::uint64_t sum = 0;
  for (const auto& shard : shards_) sum += shard.counts[path * kStatuses + status].load(std::memory_order_relaxed);
  return sum;
}

}  // namespace varnel
