/*
 * Keeps, for each name, at most one record waiting for the disk and one being written. stamp()
 * opens a ticket; write() spends it and joins a write that covers it, queues a new one or settles
 * at once; writeOwed() empties the queue one file at a time. mutex_ guards the shared state but is
 * let go for disk writes and callbacks.
 */
#include "api/site_files.h"

#include <utility>
#include <vector>

#include "domains/domain_json.h"

namespace varnel {

SiteFiles::SiteFiles(FileWriter& disk, std::string folder, Background background, std::size_t maxOwed)
    : disk_(disk),
      folder_(std::move(folder)),
      writing_(disk_.isFolder(folder_)),
      background_(std::move(background)),
      maxOwed_(maxOwed) {}

SiteFiles::Ticket SiteFiles::stamp(const std::string& name) {
  std::lock_guard lock(mutex_);
  // The open ticket keeps the name's state from being forgotten, so that write() can still compare
  // against what was written last.
  ++names_[name].tickets;
  return Ticket{++nextStamp_};
}

std::function<void()> SiteFiles::write(Domain record, Ticket ticket, Done done) {
  const std::string name = record.name;
  if (!writing_) {
    {
      std::lock_guard lock(mutex_);
      --names_[name].tickets;
      forgetIfIdle(name);
    }
    done(Status());
    return [] {};
  }
  std::uint64_t waiter = 0;
  bool handOver = false;
  {
    std::unique_lock lock(mutex_);
    NameState& state = names_[name];
    --state.tickets;
    Write* covering = nullptr;
    // Say stamps 5 and 6 are given for a name and 6 is written first: 5 then finds `written` at 6
    // and takes that outcome, so the older state does not replace the newer.
    if (ticket.stamp <= state.written) {
      // A newer state is on the disk already, or failed to get there.
      const Status outcome = state.lastOutcome;
      forgetIfIdle(name);
      lock.unlock();
      done(outcome);
      return {};
    }
    if (state.writing && ticket.stamp <= state.writing->stamp) {
      covering = &*state.writing;
    } else if (state.owed) {
      covering = &*state.owed;
      if (ticket.stamp > covering->stamp) {
        covering->record = std::move(record);
        covering->stamp = ticket.stamp;
      }
    } else if (owedCount_ >= maxOwed_) {
      forgetIfIdle(name);
      lock.unlock();
      done(Status::error("write " + pathOf(name) + ": " + std::to_string(maxOwed_) +
                         " files are already waiting for the disk"));
      return {};
    } else {
      state.owed.emplace(Write{std::move(record), ticket.stamp, {}});
      covering = &*state.owed;
      queue_.push_back(name);
      ++owedCount_;
      // True only when no job is pending, so that one job at a time drains the queue.
      handOver = !std::exchange(jobHandedOver_, true);
    }
    waiter = ++nextWaiter_;
    covering->waiting.emplace(waiter, std::move(done));
  }
  if (handOver) {
    if (background_) {
      background_([this] { writeOwed(); });
    } else {
      writeOwed();
    }
  }
  return [this, name, waiter] {
    std::lock_guard lock(mutex_);
    const auto found = names_.find(name);
    if (found == names_.end()) return;
    for (auto* write : {&found->second.owed, &found->second.writing}) {
      if (*write) (*write)->waiting.erase(waiter);
    }
  };
}

void SiteFiles::writeOwed() {
  for (;;) {
    std::string name;
    Domain record;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        // Cleared under the same lock that found the queue empty; a name queued later then starts
        // a new job.
        jobHandedOver_ = false;
        return;
      }
      name = std::move(queue_.front());
      queue_.pop_front();
      NameState& state = names_.at(name);
      state.writing = std::move(state.owed);
      // A moved-from optional still holds a value, so it is emptied by hand; otherwise write()
      // would join a record that is no longer queued.
      state.owed.reset();
      record = state.writing->record;
    }
    const Status outcome = disk_.replaceWhole(pathOf(name), encodeDomain(record));
    std::map<std::uint64_t, Done> waiting;
    {
      std::lock_guard lock(mutex_);
      NameState& state = names_.at(name);
      state.written = state.writing->stamp;
      state.lastOutcome = outcome;
      waiting = std::move(state.writing->waiting);
      state.writing.reset();
      --owedCount_;
      forgetIfIdle(name);
    }
    // Run without the lock, so that a callback may itself call stamp() or write().
    for (auto& [id, done] : waiting) done(outcome);
  }
}

void SiteFiles::forgetIfIdle(const std::string& name) {
  // A name with nothing pending is forgotten: a later change gets a larger
  // stamp than any written so far.
  const auto found = names_.find(name);
  if (found == names_.end()) return;
  const NameState& state = found->second;
  if (state.tickets == 0 && !state.owed && !state.writing) names_.erase(found);
}

std::size_t SiteFiles::owed() const {
  std::lock_guard lock(mutex_);
  return owedCount_;
}

}  // namespace varnel
