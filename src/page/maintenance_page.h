// The maintenance page itself: what a visitor of a site in maintenance
// gets, for every method and path, on a listener of its own.
//
// The site is found by the request's Host (its port dropped, compared
// without regard to case and in IDNA form, and equal but for a trailing dot
// on either side, as the proxy's Host rule matches) among the enabled sites
// of the list, the first in list order; a host no enabled site has, and the
// maintenance host itself, get the generic answer. The answer is 503 with
// Retry-After (the whole seconds until the site's change ends, when it has
// an end and the view does not keep the site in maintenance after it),
// never stored by a cache, in HTML, or in JSON for a client that prefers
// it. It tells nothing but the site's own name, message and end.
//
// Answers come from memory: each is made once per version of the list,
// site and host (and again when the words for its end, "in about 2 hours",
// move on), never per request, as long as those kept ready stay within
// their count and bytes; past them, an answer is made for its request.
// Each version of the list is indexed by host once. With a background
// runner (the service's), that is done there, and a visitor who finds the
// version not yet indexed waits for it: no I/O thread indexes 10 000 sites
// while its other connections wait. At most one job is handed to the
// runner at a time, and it indexes the newest version for every visitor
// waiting then; a visitor who leaves withdraws the wait.
//
// Thread-safety: every member may run on any thread at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/bounds.h"
#include "base/job_runner.h"
#include "base/utc_time.h"
#include "base/waiting_batches.h"
#include "domains/domain_list.h"
#include "http/route_table.h"
#include "page/page_template.h"

namespace varnel {

class MaintenancePage {
 public:
  // Runs a job off the I/O threads, in the order given.
  using Background = JobRunner;

  // The list, and the operator's template when there is one (null: the
  // page built into the binary), must outlive the page, and the runner's
  // jobs must end before it goes. `now` is the wall clock that ends and
  // Retry-After are told by. Without a runner, serve() indexes on the
  // calling thread.
  MaintenancePage(const DomainList& list, const PageTemplateSource* custom, std::function<UtcTime()> now,
                  Background background = {}, std::size_t maxCachedAnswers = bounds::kCachedPageAnswers,
                  std::size_t maxCachedBytes = bounds::kCachedPageAnswerBytes);
  ~MaintenancePage();

  // The answer, the version indexed on this thread if need be.
  Response answer(const Request& request) const;
  // The same through `respond`: at once when the version is indexed, else
  // from the background runner once it is. The returned call withdraws a
  // visitor who waits, from any thread; one whose version is being
  // indexed already may still be answered after it.
  Abandon serve(const Request& request, Respond respond) const;

  // Visitors waiting for a version to be indexed.
  std::size_t waiting() const;

  // The one route, for every path and method.
  void addRoute(RouteTable& routes) const;

  // The form a Host header is compared in: its port dropped, in lower case,
  // non-ASCII names in their IDNA form; empty when it names no host.
  static std::string hostKey(std::string_view host);

 private:
  struct Index;
  // A visitor waiting for a version to be indexed.
  struct Waiter {
    Respond respond;
    std::string host, accept;
  };

  std::uint64_t templateGeneration() const;
  // The index of that version and template when it is made, else null.
  std::shared_ptr<Index> indexedAlready(const Snapshot& list, std::uint64_t generation) const;
  std::shared_ptr<Index> indexFor(const Snapshot& list) const;
  Response answerFrom(const Index& index, std::string_view host, std::string_view accept) const;
  // The background job: answers one batch of the waiting visitors, then
  // hands over the job for the next, until none waits.
  void answerWaiting() const;

  const DomainList& list_;
  const PageTemplateSource* custom_;
  const std::function<UtcTime()> now_;
  const Background background_;
  const std::size_t maxCached_;
  const std::size_t maxCachedBytes_;
  mutable std::mutex mutex_;
  mutable std::shared_ptr<Index> index_;  // guarded by mutex_; for the newest list seen
  mutable WaitingBatches<Waiter> waiting_;
};

}  // namespace varnel
