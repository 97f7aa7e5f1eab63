// The lines a part of the service logs, from any thread, with the priority
// each was written with.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"

namespace varnel::testing {

class LoggedLines {
 public:
  LogSink sink() {
    return [this](Priority priority, std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(priority, line);
    };
  }
  // The lines as written.
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> lines;
    for (const auto& [priority, line] : lines_) lines.push_back(line);
    return lines;
  }
  // The lines as the journal gets them: "<N>" and the line.
  std::vector<std::string> journal() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> lines;
    for (const auto& [priority, line] : lines_) lines.push_back("<" + std::to_string(static_cast<int>(priority)) + ">" + line);
    return lines;
  }
  std::string firstInJournal() const {
    const auto lines = journal();
    return lines.empty() ? "<none>" : lines.front();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<Priority, std::string>> lines_;
};

}  // namespace varnel::testing
