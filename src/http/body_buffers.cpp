#include "http/body_buffers.h"

#include <vector>

namespace varnel {
namespace {

// Two buffers of any kept size, and more while the total stays small: a
// thread serves many connections whose answers are in flight at once.
constexpr std::size_t kAlwaysKept = 2;
constexpr std::size_t kKeptBytes = 2 * 1024 * 1024;
constexpr std::size_t kLargestKept = 4 * 1024 * 1024;
constexpr std::size_t kSmallestKept = 4 * 1024;  // below this the allocator is as good

struct Kept {
  std::vector<std::string> buffers;
  std::size_t bytes = 0;
};

Kept& keptBuffers() {
  thread_local Kept kept;
  return kept;
}

}  // namespace

std::string takeBodyBuffer() {
  Kept& kept = keptBuffers();
  if (kept.buffers.empty()) return {};
  std::string buffer = std::move(kept.buffers.back());
  kept.buffers.pop_back();
  kept.bytes -= buffer.capacity();
  buffer.clear();
  return buffer;
}

void giveBackBodyBuffer(std::string&& buffer) {
  Kept& kept = keptBuffers();
  std::string released = std::move(buffer);
  const std::size_t capacity = released.capacity();
  if (capacity < kSmallestKept || capacity > kLargestKept) return;
  if (kept.buffers.size() >= kAlwaysKept && kept.bytes + capacity > kKeptBytes) return;
  kept.bytes += capacity;
  kept.buffers.push_back(std::move(released));
}

}  // namespace varnel
