#include "document/document_handler.h"

#include "http/content_negotiation.h"

namespace varnel {

std::shared_ptr<const RenderedDocument> DocumentHandler::current() const {
  const Snapshot snapshot = list_.snapshot();
  {
    std::lock_guard lock(mutex_);
    if (cached_ && cached_->version() == snapshot) return cached_;
  }
  // Rendered outside the lock: polls of the version in the cache go on meanwhile.
  auto fresh = std::make_shared<const RenderedDocument>(snapshot);
  lastRenderedBytes_.store(fresh->plain()->body.size(), std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  // Another poll may have cached a newer version meanwhile; keep that one.
  if (!cached_ || cached_->version() != list_.snapshot()) cached_ = fresh;
  return fresh;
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
