// Hands finished lines to a thread of its own, which writes them in order
// through a sink (standard error, in the service).
//
// A stream can stop taking writes for as long as its reader pleases: a
// Windows console while someone selects text in it, a pipe whose reader
// stalls, a container's log driver that cannot reach its collector. A
// thread that wrote its own lines would stop with it, and with an I/O
// thread every connection it serves. Here a caller waits for its line to be
// written, as a plain write would, but never longer than `maxWait`, and not
// at all once the sink has been stuck in one write that long. Lines queued
// meanwhile are bounded by `maxQueuedBytes`; past it, lines are dropped and
// counted, and where they would have been the sink gets the line that
// `dropped(count)` makes.
//
// Thread-safety: every member may be called from any thread at once; the
// sink is called from the writer's thread alone, one line at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace varnel {

class LineWriter {
 public:
  using Sink = std::function<void(std::string_view line)>;
  using DroppedLine = std::function<std::string(std::uint64_t count)>;

  LineWriter(Sink sink, DroppedLine dropped, std::size_t maxQueuedBytes, std::chrono::milliseconds maxWait);
  // Writes what is queued, then stops; so the sink must not stay stuck.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  void write(std::string line);

  // Waits until every line queued so far was written, or `within` passed;
  // whether they were.
  bool flush(std::chrono::milliseconds within);

  // The lines dropped since the start.
  std::uint64_t dropped() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::string line;
    std::uint64_t dropped = 0;  // more than 0: a note of lines dropped here, in place of a line
  };
  void run(std::stop_token stop);

  const Sink sink_;
  const DroppedLine droppedLine_;
  const std::size_t maxQueuedBytes_;
  const std::chrono::milliseconds maxWait_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;     // the writer: something to write, or stop
  std::condition_variable written_;  // the callers: the writer moved on
  std::deque<Entry> queue_;          // guarded by mutex_
  std::size_t queuedBytes_ = 0;      // of the lines in queue_; guarded by mutex_
  std::uint64_t queued_ = 0;         // entries ever queued; guarded by mutex_
  std::uint64_t writtenCount_ = 0;  // entries ever written; guarded by mutex_
  std::uint64_t droppedTotal_ = 0;   // guarded by mutex_
  std::optional<Clock::time_point> writingSince_;  // while the sink has a line; guarded by mutex_
  std::jthread thread_;
};

}  // namespace varnel
