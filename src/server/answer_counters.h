// Counts of the answers a server gave, by path and status, for the metrics.
//
// Thread-safety: count() is lock-free and may run on every I/O thread at
// once: each thread counts into a shard of its own, so that polls do not
// contend for one cache line. total() sums the shards from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varnel {

class AnswerCounters {
 public:
  // The paths counted one by one; every other path counts as "other".
  explicit AnswerCounters(std::vector<std::string> paths);

  void count(std::string_view path, unsigned status);

  // The paths, "other" last, and the statuses, "other" last, in the order
  // that total() takes them.
  const std::vector<std::string>& paths() const { return paths_; }
  static const std::vector<std::string>& statuses();
  std::uint64_t total(std::size_t path, std::size_t status) const;

 private:
  static constexpr std::size_t kShards = 16;
  static constexpr std::size_t kMaxPaths = 16;
  static constexpr std::size_t kStatuses = 11;  // the counted ones and "other"
  struct alignas(64) Shard {
    std::array<std::atomic<std::uint64_t>, kMaxPaths * kStatuses> counts{};
  };

  std::vector<std::string> paths_;
  std::array<Shard, kShards> shards_;
};

}  // namespace varnel
