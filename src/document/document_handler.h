// The handler of the proxy's configuration document.
//
// Each version of the list is rendered once, and every poll of that version
// shares the result; its gzip form likewise, made once, on the first poll
// that asks for it. A poll never gets the document of a version older than
// the list it found.
//
// With a background runner (the service's), renders and large compressions
// run there, once each even when polls race, and a poll that finds its
// version, or its gzip form, still being made is answered when it is done:
// no I/O thread waits for a render. Without one (tests, benchmarks), serve()
// renders on the calling thread.
//
// Thread-safety: every member may run on any thread at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "document/rendered_document.h"
#include "domains/domain_list.h"
#include "http/message.h"

namespace varnel {

class DocumentHandler {
 public:
  // Runs a job off the I/O threads, in the order given.
  using Background = std::function<void(std::function<void()> job)>;

  // The list must outlive the handler, and so must the runner's jobs end
  // before it goes. `log`, when set, gets a line for each site whose rule
  // leaves out hosts, once for each version rendered. `ruleSuffix` follows
  // every router's host rule (see bypassRuleSuffix).
  explicit DocumentHandler(const DomainList& list, std::function<void(std::string_view)> log = {},
                           std::string ruleSuffix = "", Background background = {})
      : list_(list), log_(std::move(log)), ruleSuffix_(std::move(ruleSuffix)), background_(std::move(background)) {}

  // The document for the list as it is now: gzip when the request accepts
  // it, 304 when it names the current entity tag. Made on this thread if
  // need be.
  Response serve(const Request& request) const;

  // The same answer through `respond`: at once when the version (and the
  // form asked for) is made, else from the background runner once it is.
  void serve(const Request& request, std::function<void(Response)> respond) const;

  // The document of the list's current version, made if need be.
  std::shared_ptr<const RenderedDocument> current() const;

  // The size of the last document rendered, for the metrics; 0 before the first.
  std::size_t lastRenderedBytes() const { return lastRenderedBytes_.load(std::memory_order_relaxed); }

 private:
  // A poll waiting for a document, or for its gzip form, to be made.
  struct Waiter {
    std::function<void(Response)> respond;
    bool gzip;
    std::string ifNoneMatch;
  };

  static Response answer(const RenderedDocument& document, bool gzip, std::string_view ifNoneMatch);
  std::shared_ptr<const RenderedDocument> render(const Snapshot& version) const;
  // Keeps `document` unless the cache already holds the list's current version.
  void keep(const std::shared_ptr<const RenderedDocument>& document) const;  // mutex_ held
  void renderInBackground(const Snapshot& version) const;
  void gzipInBackground(const std::shared_ptr<const RenderedDocument>& document) const;
  void logHostsLeftOut(const RenderedDocument& document) const;

  const DomainList& list_;
  std::function<void(std::string_view)> log_;
  const std::string ruleSuffix_;
  const Background background_;
  mutable std::mutex mutex_;
  mutable std::shared_ptr<const RenderedDocument> cached_;  // guarded by mutex_
  // Polls waiting for a version being rendered, and for a gzip form being made.
  mutable std::map<Snapshot, std::vector<Waiter>> rendering_;                                // guarded by mutex_
  mutable std::map<std::shared_ptr<const RenderedDocument>, std::vector<Waiter>> gzipping_;  // guarded by mutex_
  mutable std::atomic<std::size_t> lastRenderedBytes_{0};
};

}  // namespace varnel
