#include "base/line_writer.h"

#include <algorithm>
#include <utility>

namespace varnel {

LineWriter::LineWriter(Sink sink, DroppedLine dropped, std::size_t maxQueuedBytes, std::chrono::milliseconds maxWait)
    : sink_(std::move(sink)), droppedLine_(std::move(dropped)), maxQueuedBytes_(maxQueuedBytes), maxWait_(maxWait) {
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

LineWriter::~LineWriter() {
  thread_.request_stop();
  {
    std::lock_guard lock(mutex_);
    wake_.notify_one();
  }
  thread_.join();
}

void LineWriter::write(std::string line) {
  std::unique_lock lock(mutex_);
  // An empty line counts a byte, so that no run of them is unbounded.
  const std::size_t bytes = std::max<std::size_t>(line.size(), 1);
  if (queuedBytes_ + bytes > maxQueuedBytes_) {
    ++droppedTotal_;
    // One note for a run of dropped lines; a note between two runs keeps
    // its place among the lines that did fit.
    if (!queue_.empty() && queue_.back().dropped > 0) {
      ++queue_.back().dropped;
    } else {
      queue_.push_back(Entry{{}, 1});
      ++queued_;
      wake_.notify_one();
    }
    return;
  }
  queuedBytes_ += bytes;
  queue_.push_back(Entry{std::move(line), 0});
  const std::uint64_t mine = ++queued_;
  wake_.notify_one();
  Clock::time_point until = Clock::now() + maxWait_;
  // A sink that has been stuck that long already is not waited for again.
  if (writingSince_ && *writingSince_ + maxWait_ < until) until = *writingSince_ + maxWait_;
  written_.wait_until(lock, until, [&] { return writtenCount_ >= mine; });
}

bool LineWriter::flush(std::chrono::milliseconds within) {
  std::unique_lock lock(mutex_);
  const std::uint64_t all = queued_;
  return written_.wait_for(lock, within, [&] { return writtenCount_ >= all; });
}

std::uint64_t LineWriter::dropped() const {
  std::lock_guard lock(mutex_);
  return droppedTotal_;
}

void LineWriter::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return !queue_.empty() || stop.stop_requested(); });
    if (queue_.empty()) return;  // asked to stop, and nothing is left
    Entry entry = std::move(queue_.front());
    queue_.pop_front();
    if (entry.dropped == 0) queuedBytes_ -= std::max<std::size_t>(entry.line.size(), 1);
    writingSince_ = Clock::now();
    lock.unlock();
    if (entry.dropped > 0) {
      sink_(droppedLine_(entry.dropped));
    } else {
      sink_(entry.line);
    }
    lock.lock();
    writingSince_.reset();
    ++writtenCount_;
    written_.notify_all();
  }
}

}  // namespace varnel
