// The per-site files: one JSON file per changed site, written after the
// list's lock is let go, so that a slow or hung disk holds up only the
// change that writes, never a poll or another answer.
//
// The order of changes is kept without the list's lock: each change takes
// a stamp while it holds that lock, so stamps follow the list's order. The
// writes of one name run one at a time, and a write whose stamp is older
// than one already written for the name is dropped: the file always ends
// at the newest state, whichever write reaches the disk first.
//
// Thread-safety: every member may be called from any thread at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/file_writer.h"
#include "base/status.h"
#include "domains/domain.h"

namespace varnel {

class SiteFiles {
 public:
  struct NameState;
  // `folder` ends with a separator; it is never created.
  SiteFiles(FileWriter& disk, std::string folder);
  ~SiteFiles();

  // A change's place in the list's order.
  struct Ticket {
    NameState* state;
    std::uint64_t stamp;
  };

  // Taken under the list's lock, for the changed record's name; every
  // ticket must be passed to write() once.
  Ticket stamp(const std::string& name);

  // Writes the record's file, unless a change stamped later has written it
  // already (then ok: the file holds a newer state).
  Status write(const Domain& record, Ticket ticket);

  // The folder, the name and ".json".
  std::string pathOf(const std::string& name) const { return folder_ + name + ".json"; }

 private:
  FileWriter& disk_;
  const std::string folder_;
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<NameState>, std::less<>> names_;  // guarded by mutex_
  std::uint64_t nextStamp_ = 0;                                             // guarded by mutex_
};

}  // namespace varnel
