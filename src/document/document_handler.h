// The handler of a document made from the list: the proxy's configuration
// document, or another form of the list (see DocumentForm).
//
// Each version of the list is rendered once, and every poll of that version
// shares the result; its gzip form likewise, made once, on the first poll
// that asks for it. A poll never gets the document of a version older than
// the list it found.
//
// With a background runner (the service's), renders and large compressions
// run there, and a poll that finds its version, or its gzip form, not yet
// made waits for it: no I/O thread waits for a render. The work is bounded
// whatever polls do: at most one job is handed to the runner at a time, and
// each job makes the newest version, which answers every poll waiting then
// (a poll may get a newer document than the list it found, never an older
// one). A poll that leaves withdraws its wait, and a version nobody waits
// for is not made. Without a runner (tests, benchmarks), serve() renders on
// the calling thread.
//
// Thread-safety: every member may run on any thread at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/job_runner.h"
#include "base/log.h"
#include "base/waiting_batches.h"
#include "document/rendered_document.h"
#include "domains/domain_list.h"
#include "http/message.h"
#include "http/route_table.h"

namespace varnel {

class DocumentHandler {
 public:
  // Runs a job off the I/O threads, in the order given.
  using Background = JobRunner;

  // The list must outlive the handler, and so must the runner's jobs end
  // before it goes. `log`, when set, gets a line for each site whose rule
  // leaves out hosts, once for each version rendered. `ruleSuffix` follows
  // every router's host rule (see bypassRuleSuffix). Documents of
  // `kernelCopyFrom` bytes or more get a kernel copy (see DocumentForm).
  explicit DocumentHandler(const DomainList& list, LogSink log = {},
                           std::string ruleSuffix = "", Background background = {},
                           std::size_t kernelCopyFrom = kKernelCopyFrom)
      : list_(list),
        log_(std::move(log)),
        form_(proxyConfigurationForm(std::move(ruleSuffix), kernelCopyFrom)),
        background_(std::move(background)) {}

  // The same for a document of another form, whose hosts left out are
  // nobody's to log.
  DocumentHandler(const DomainList& list, DocumentForm form, Background background)
      : list_(list), form_(std::move(form)), background_(std::move(background)) {}

  // The document for the list as it is now: gzip when the request accepts
  // it, 304 when it names the current entity tag. Made on this thread if
  // need be.
  Response serve(const Request& request) const;

  // The size from which its documents get a kernel copy.
  std::size_t kernelCopyFrom() const { return form_.kernelCopyFrom; }

  // The same answer through `respond`: at once when the version (and the
  // form asked for) is made, else from the background runner once it is.
  // The returned call withdraws a poll that waits, from any thread; a poll
  // whose document is already being made may still be answered after it.
  Abandon serve(const Request& request, std::function<void(Response)> respond) const;

  // The document of the list's current version, made if need be.
  std::shared_ptr<const RenderedDocument> current() const;

  // The entity tag of the list's current version when its document is
  // made already, else empty; never makes one.
  std::string currentEtagIfMade() const;

  // The size of the last document rendered, for the metrics; 0 before the first.
  std::size_t lastRenderedBytes() const { return lastRenderedBytes_.load(std::memory_order_relaxed); }
  // Documents rendered so far.
  std::uint64_t renders() const { return renders_.load(std::memory_order_relaxed); }
  // Polls waiting for a document to be made.
  std::size_t waiting() const;

 private:
  // A poll waiting for a document, or for its gzip form, to be made.
  struct Waiter {
    std::function<void(Response)> respond;
    bool gzip;
    std::string ifNoneMatch;
  };

  static Response answer(const RenderedDocument& document, bool gzip, std::string_view ifNoneMatch);
  std::shared_ptr<const RenderedDocument> render(const Snapshot& version) const;
  // The document of `version`, from the cache or rendered and kept.
  std::shared_ptr<const RenderedDocument> documentOf(const Snapshot& version) const;
  // Keeps `document` unless the cache already holds the list's current version.
  void keep(const std::shared_ptr<const RenderedDocument>& document) const;  // mutex_ held
  // The background job: answers one batch of the waiting polls, then hands
  // over the job for the next, until none waits.
  void answerWaiting() const;
  void logHostsLeftOut(const RenderedDocument& document) const;

  const DomainList& list_;
  LogSink log_;
  const DocumentForm form_;
  const Background background_;
  mutable std::mutex mutex_;
  mutable std::shared_ptr<const RenderedDocument> cached_;  // guarded by mutex_
  // Polls waiting for the next job.
  mutable WaitingBatches<Waiter> waiting_;
  mutable std::atomic<std::size_t> lastRenderedBytes_{0};
  mutable std::atomic<std::uint64_t> renders_{0};
};

}  // namespace varnel
