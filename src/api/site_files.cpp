#include "api/site_files.h"

#include "domains/domain_json.h"

namespace varnel {

struct SiteFiles::NameState {
  std::mutex writing;           // one write of the name at a time
  std::uint64_t lastStamp = 0;  // guarded by writing
  int pending = 0;              // guarded by SiteFiles::mutex_
};

SiteFiles::SiteFiles(FileWriter& disk, std::string folder) : disk_(disk), folder_(std::move(folder)) {}
SiteFiles::~SiteFiles() = default;

SiteFiles::Ticket SiteFiles::stamp(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto& state = names_[name];
  if (!state) state = std::make_unique<NameState>();
  ++state->pending;
  return Ticket{state.get(), ++nextStamp_};
}

Status SiteFiles::write(const Domain& record, Ticket ticket) {
  Status status;
  {
    std::lock_guard writing(ticket.state->writing);
    if (ticket.stamp > ticket.state->lastStamp) {
      ticket.state->lastStamp = ticket.stamp;
      status = disk_.replaceWhole(pathOf(record.name), encodeDomain(record));
    }
  }
  // A name with no change pending is forgotten: a later change gets a
  // larger stamp than any written so far.
  std::lock_guard lock(mutex_);
  if (--ticket.state->pending == 0) names_.erase(record.name);
  return status;
}

}  // namespace varnel
