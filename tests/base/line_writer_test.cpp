// The log's writer: a stream that takes no writes holds up no caller for
// more than a moment, and what waits for it is bounded.
#include "base/line_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace varnel {
namespace {

using namespace std::chrono_literals;

// A stream that takes lines until it is held, and then none until it is let go.
class HeldStream {
 public:
  void write(std::string_view line) {
    std::unique_lock lock(mutex_);
    if (held_) stuck_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    stuck_ = false;
    lines_.emplace_back(line);
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void letGo() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // Until a write is stuck on the hold.
  void waitUntilStuck() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stuck_; });
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool stuck_ = false;
  std::vector<std::string> lines_;
};

LineWriter writerFor(HeldStream& stream, std::size_t maxBytes, std::chrono::milliseconds maxWait) {
  return LineWriter([&stream](std::string_view line) { stream.write(line); },
                    [](std::uint64_t count) { return std::to_string(count) + " dropped\n"; }, maxBytes, maxWait);
}

// A line that returns has been written, while the stream takes them.
TEST(LineWriter, ACallerGetsItsLineWrittenWhileTheStreamTakesThem) {
  HeldStream stream;
  {
    LineWriter writer = writerFor(stream, 1024, 10s);
    for (int i = 0; i < 100; ++i) {
      writer.write("line " + std::to_string(i) + "\n");
      ASSERT_EQ(stream.lines().size(), static_cast<std::size_t>(i + 1));
    }
    EXPECT_EQ(writer.dropped(), 0u);
  }
  EXPECT_EQ(stream.lines().back(), "line 99\n");
}

// While the stream takes nothing, callers go on: the first waits its
// moment, the rest not at all; what waits is bounded, the rest is counted
// where it was dropped, and everything kept comes out in order once the
// stream takes lines again.
TEST(LineWriter, AStreamThatTakesNothingHoldsUpNoCallerAndWhatWaitsIsBounded) {
  HeldStream stream;
  stream.hold();
  // Each line is 8 bytes: 5 fit in the 40 that may wait.
  LineWriter writer = writerFor(stream, 40, 50ms);
  writer.write("stuck 0\n");  // the writer takes it, and stays in its write
  stream.waitUntilStuck();
  // Many callers at once, every one of them back while the stream is held.
  std::vector<std::future<void>> callers;
  for (int t = 0; t < 4; ++t) {
    callers.push_back(std::async(std::launch::async, [&writer, t] {
      for (int i = 100; i < 150; ++i) writer.write("t" + std::to_string(t) + " i" + std::to_string(i) + "\n");
    }));
  }
  for (auto& caller : callers) {
    ASSERT_EQ(caller.wait_for(30s), std::future_status::ready) << "a caller waited for a stream that takes nothing";
  }
  EXPECT_EQ(stream.lines().size(), 0u);
  EXPECT_EQ(writer.dropped(), 200u - 5u);
  EXPECT_FALSE(writer.flush(10ms));

  stream.letGo();
  ASSERT_TRUE(writer.flush(30s));
  const std::vector<std::string> lines = stream.lines();
  ASSERT_EQ(lines.size(), 1u + 5u + 1u);
  EXPECT_EQ(lines[0], "stuck 0\n");
  EXPECT_EQ(lines[6], "195 dropped\n");

  // Taken again: a line is written before its caller goes on.
  writer.write("after\n");
  EXPECT_EQ(stream.lines().back(), "after\n");
  EXPECT_EQ(writer.dropped(), 195u);
}

}  // namespace
}  // namespace varnel
