/*
 * Keeps its last request's ticket and asks again only once that no longer waits.
 */
#include "reload/coalesced_reload.h"

namespace varnel {

bool CoalescedReload::ask() {
  std::lock_guard lock(mutex_);
  if (owed_ && reloader_.isWaiting(*owed_)) return false;
  owed_ = reloader_.request([](const Status&) {});
  return owed_.has_value();
}

}  // namespace varnel
