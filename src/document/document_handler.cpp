#include "document/document_handler.h"

#include "domains/domain_json.h"
#include "http/content_negotiation.h"

namespace varnel {

std::shared_ptr<const RenderedDocument> DocumentHandler::current() const {
  const Snapshot snapshot = list_.snapshot();
  {
    std::lock_guard lock(mutex_);
    if (cached_ && cached_->version() == snapshot) return cached_;
  }
  // Rendered outside the lock: polls of the version in the cache go on meanwhile.
  auto fresh = std::make_shared<const RenderedDocument>(snapshot, ruleSuffix_);
  lastRenderedBytes_.store(fresh->plain()->body.size(), std::memory_order_relaxed);
  bool firstOfItsVersion = false;
  {
    std::lock_guard lock(mutex_);
    // Another poll may have cached this version, or a newer one, meanwhile; keep that one.
    if (!cached_ || (cached_->version() != snapshot && cached_->version() != list_.snapshot())) {
      cached_ = fresh;
      firstOfItsVersion = true;
    }
  }
  if (firstOfItsVersion) logHostsLeftOut(*fresh);
  return fresh;
}

void DocumentHandler::logHostsLeftOut(const RenderedDocument& document) const {
  if (!log_) return;
  for (const auto& name : document.hostsLeftOut()) {
    std::string line = "document: ";
    // In JSON's quoting, as in every line that names a site.
    appendJsonString(line, name);
    line += " has hosts the proxy cannot match; they are left out of its rule";
    log_(line);
  }
}

Response DocumentHandler::serve(const Request& request) const {
  const auto document = current();
  Response response;
  if (acceptsGzip(request.acceptEncoding)) {
    if (auto gzip = document->gzip()) {
      const bool unchanged = etagMatches(request.ifNoneMatch, document->gzipEtag());
      response.status = unchanged ? 304 : 200;
      response.shared = unchanged ? document->gzipNotModified() : std::move(gzip);
      return response;
    }
  }
  const bool unchanged = etagMatches(request.ifNoneMatch, document->etag());
  response.status = unchanged ? 304 : 200;
  response.shared = unchanged ? document->notModified() : document->plain();
  return response;
}

}  // namespace varnel
