// The handler of the proxy's configuration document.
//
// Each version of the list is rendered once, on the first poll that sees
// it, and every poll of that version shares the result. A poll never gets
// the document of a version older than the list it found.
//
// Thread-safety: serve() and current() may run on any thread at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string_view>
#include <memory>
#include <mutex>
#include <string>

#include "document/rendered_document.h"
#include "domains/domain_list.h"
#include "http/message.h"

namespace varnel {

class DocumentHandler {
 public:
  // The list must outlive the handler. `log`, when set, gets a line for
  // each site whose rule leaves out hosts, once for each version rendered.
  // `ruleSuffix` follows every router's host rule (see bypassRuleSuffix).
  explicit DocumentHandler(const DomainList& list, std::function<void(std::string_view)> log = {},
                           std::string ruleSuffix = "")
      : list_(list), log_(std::move(log)), ruleSuffix_(std::move(ruleSuffix)) {}

  // The document for the list as it is now: gzip when the request accepts
  // it, 304 when it names the current entity tag.
  Response serve(const Request& request) const;

  // The document of the list's current version, made if need be.
  std::shared_ptr<const RenderedDocument> current() const;

  // The size of the last document rendered, for the metrics; 0 before the first.
  std::size_t lastRenderedBytes() const { return lastRenderedBytes_.load(std::memory_order_relaxed); }

 private:
  void logHostsLeftOut(const RenderedDocument& document) const;

  const DomainList& list_;
  std::function<void(std::string_view)> log_;
  const std::string ruleSuffix_;
  mutable std::mutex mutex_;
  mutable std::shared_ptr<const RenderedDocument> cached_;  // guarded by mutex_
  mutable std::atomic<std::size_t> lastRenderedBytes_{0};
};

}  // namespace varnel
