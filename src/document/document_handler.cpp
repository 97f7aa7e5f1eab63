#include "document/document_handler.h"

#include "base/bounds.h"
#include "base/contract_texts.h"
#include "document/gzip.h"
#include "domains/domain_json.h"
#include "http/content_negotiation.h"

namespace varnel {

std::shared_ptr<const RenderedDocument> DocumentHandler::render(const Snapshot& version) const {
  auto fresh = std::make_shared<const RenderedDocument>(version, form_);
  renders_.fetch_add(1, std::memory_order_relaxed);
  lastRenderedBytes_.store(fresh->plain()->body.size(), std::memory_order_relaxed);
  return fresh;
}

void DocumentHandler::keep(const std::shared_ptr<const RenderedDocument>& document) const {
  // Another poll may have cached this version, or a newer one, meanwhile; keep that one.
  if (!cached_ || (cached_->version() != document->version() && cached_->version() != list_.snapshot())) {
    cached_ = document;
  }
}

std::shared_ptr<const RenderedDocument> DocumentHandler::current() const { return documentOf(list_.snapshot()); }

Response DocumentHandler::answer(const RenderedDocument& document, bool gzip, std::string_view ifNoneMatch) {
  Response response;
  if (gzip) {
    if (auto compressed = document.gzip()) {
      const bool unchanged = etagMatches(ifNoneMatch, document.gzipEtag());
      response.status = unchanged ? 304 : 200;
      response.shared = unchanged ? document.gzipNotModified() : std::move(compressed);
      return response;
    }
  }
  const bool unchanged = etagMatches(ifNoneMatch, document.etag());
  response.status = unchanged ? 304 : 200;
  response.shared = unchanged ? document.notModified() : document.plain();
  return response;
}

Response DocumentHandler::serve(const Request& request) const {
  return answer(*current(), acceptsGzip(request.acceptEncoding), request.ifNoneMatch);
}

Abandon DocumentHandler::serve(const Request& request, std::function<void(Response)> respond) const {
  if (!background_) {
    respond(serve(request));
    return {};
  }
  const Snapshot snapshot = list_.snapshot();
  const bool gzip = acceptsGzip(request.acceptEncoding) && gzipAvailable();
  std::shared_ptr<const RenderedDocument> ready;
  {
    std::lock_guard lock(mutex_);
    const bool made = cached_ && cached_->version() == snapshot &&
                      !(gzip && !cached_->gzipMade() && cached_->plain()->body.size() > bounds::kGzipInPlaceBytes);
    if (made) ready = cached_;
  }
  // The common case: the version, and the form asked for, are made.
  if (ready) {
    respond(answer(*ready, gzip, request.ifNoneMatch));
    return {};
  }
  // Made since the look above, it is found by the job this may hand over.
  const auto added = waiting_.add(Waiter{std::move(respond), gzip, request.ifNoneMatch});
  if (added.handOver) background_([this] { answerWaiting(); });
  return [this, id = added.id] { waiting_.withdraw(id); };
}

std::string DocumentHandler::currentEtagIfMade() const {
  const Snapshot snapshot = list_.snapshot();
  std::lock_guard lock(mutex_);
  return cached_ && cached_->version() == snapshot ? cached_->etag() : std::string();
}

std::size_t DocumentHandler::waiting() const { return waiting_.size(); }

std::shared_ptr<const RenderedDocument> DocumentHandler::documentOf(const Snapshot& version) const {
  {
    std::lock_guard lock(mutex_);
    if (cached_ && cached_->version() == version) return cached_;
  }
  // Rendered outside the lock: polls of the version in the cache go on meanwhile.
  auto fresh = render(version);
  bool firstOfItsVersion;
  {
    std::lock_guard lock(mutex_);
    firstOfItsVersion = !cached_ || cached_->version() != version;
    keep(fresh);
  }
  // Two threads may render one version at once (the path without a runner): it is told once.
  if (firstOfItsVersion) logHostsLeftOut(*fresh);
  return fresh;
}

void DocumentHandler::answerWaiting() const {
  auto batch = waiting_.take();
  if (batch.empty()) return;  // none is left, and the job is over
  // Taken after the batch: the list only moves forward, so this version is
  // as new as the one any poll of the batch found.
  const auto document = documentOf(list_.snapshot());
  bool gzipWanted = false;
  for (const auto& [id, waiter] : batch) {
    if (waiter.gzip) {
      gzipWanted = true;
    } else {
      waiter.respond(answer(*document, false, waiter.ifNoneMatch));
    }
  }
  if (gzipWanted) {
    (void)document->gzip();
    for (const auto& [id, waiter] : batch) {
      if (waiter.gzip) waiter.respond(answer(*document, true, waiter.ifNoneMatch));
    }
  }
  // The next batch is a job of its own: while the list moves faster than
  // its documents are made, batches keep coming, and the runner's other
  // jobs (and the watchdog's beats) take their turns between them.
  background_([this] { answerWaiting(); });
}

void DocumentHandler::logHostsLeftOut(const RenderedDocument& document) const {
  if (!log_) return;
  for (const auto& name : document.hostsLeftOut()) {
    std::string line = "document: ";
    // In JSON's quoting, as in every line that names a site.
    appendJsonString(line, name);
    line += texts::kHostsLeftOut;
    log_(Priority::kWarning, line);
  }
}

}  // namespace varnel
