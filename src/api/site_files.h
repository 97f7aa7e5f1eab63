// The per-site files: one JSON file per changed site, written off the
// thread that makes the change, so that a slow or hung disk holds up no
// change, no poll and no other answer; only the answers that wait for
// their own file.
//
// The order of changes is kept without the list's lock: each change takes
// a stamp while it holds that lock, so stamps follow the list's order. The
// writes owed for one name coalesce: only the newest state is written, and
// every change it covers gets that write's outcome. A change older than a
// state already written (or being written) gets the outcome of that write.
// At most `maxOwed` names may be owed to the disk at once; past it, a
// change's file is not written, and its outcome says so.
//
// Thread-safety: every member may be called from any thread at once.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/file_writer.h"
#include "base/job_runner.h"
#include "base/status.h"
#include "domains/domain.h"

namespace varnel {

class SiteFiles {
 public:
  // Runs a job off the caller's thread; unset, writes run on the thread
  // that asks for them.
  using Background = JobRunner;
  using Done = std::function<void(const Status& written)>;

  // `folder` ends with a separator; it is never created. When it does not
  // exist as the object is made, the files are off: an operator who leaves
  // the folder out wants none, and each change is done without one. The
  // disk, and the runner's jobs, must end before the object goes.
  SiteFiles(FileWriter& disk, std::string folder, Background background = {}, std::size_t maxOwed = 1024);

  // Whether files are written: the folder existed when the object was made.
  bool writing() const { return writing_; }

  // A change's place in the list's order.
  struct Ticket {
    std::uint64_t stamp;
  };

  // Taken under the list's lock, for the changed record's name; every
  // ticket must be passed to write() once.
  Ticket stamp(const std::string& name);

  // Owes the record's file to the disk. `done` gets the outcome once, when
  // the write that covers this change is over (at once when it is over
  // already, or when too many are owed). Returns what withdraws `done`.
  std::function<void()> write(Domain record, Ticket ticket, Done done);

  // Names whose file is owed to the disk, being written or not.
  std::size_t owed() const;

  // The folder, the name and ".json".
  std::string pathOf(const std::string& name) const { return folder_ + name + ".json"; }

 private:
  struct Write {
    Domain record;
    std::uint64_t stamp = 0;
    std::map<std::uint64_t, Done> waiting;  // by the order they came in
  };
  struct NameState {
    int tickets = 0;            // stamped, not yet passed to write()
    std::uint64_t written = 0;  // the newest stamp whose write is over
    Status lastOutcome;
    std::optional<Write> owed;     // the newest state, not yet started
    std::optional<Write> writing;  // on its way to the disk
  };

  void writeOwed();                          // the background job
  void forgetIfIdle(const std::string& name);  // mutex_ held

  FileWriter& disk_;
  const std::string folder_;
  const bool writing_;
  const Background background_;
  const std::size_t maxOwed_;
  mutable std::mutex mutex_;
  std::map<std::string, NameState, std::less<>> names_;  // guarded by mutex_
  std::deque<std::string> queue_;  // names with a write owed, oldest first; guarded by mutex_
  std::size_t owedCount_ = 0;      // names owed or being written; guarded by mutex_
  bool jobHandedOver_ = false;     // guarded by mutex_
  std::uint64_t nextStamp_ = 0;    // guarded by mutex_
  std::uint64_t nextWaiter_ = 0;   // guarded by mutex_
};

}  // namespace varnel
