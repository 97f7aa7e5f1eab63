#include "document/document_handler.h"

#include "document/gzip.h"
#include "domains/domain_json.h"
#include "http/content_negotiation.h"

namespace varnel {
namespace {

// Smaller documents are compressed on the poll's own thread: it takes
// less time than handing the work over would.
constexpr std::size_t kGzipInPlaceBytes = 64 * 1024;

}  // namespace

std::shared_ptr<const RenderedDocument> DocumentHandler::render(const Snapshot& version) const {
  auto fresh = std::make_shared<const RenderedDocument>(version, ruleSuffix_);
  lastRenderedBytes_.store(fresh->plain()->body.size(), std::memory_order_relaxed);
  return fresh;
}

void DocumentHandler::keep(const std::shared_ptr<const RenderedDocument>& document) const {
  // Another poll may have cached this version, or a newer one, meanwhile; keep that one.
  if (!cached_ || (cached_->version() != document->version() && cached_->version() != list_.snapshot())) {
    cached_ = document;
  }
}

std::shared_ptr<const RenderedDocument> DocumentHandler::current() const {
  const Snapshot snapshot = list_.snapshot();
  {
    std::lock_guard lock(mutex_);
    if (cached_ && cached_->version() == snapshot) return cached_;
  }
  // Rendered outside the lock: polls of the version in the cache go on meanwhile.
  auto fresh = render(snapshot);
  bool firstOfItsVersion;
  {
    std::lock_guard lock(mutex_);
    firstOfItsVersion = !cached_ || cached_->version() != snapshot;
    keep(fresh);
  }
  if (firstOfItsVersion) logHostsLeftOut(*fresh);
  return fresh;
}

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

void DocumentHandler::serve(const Request& request, std::function<void(Response)> respond) const {
  if (!background_) return respond(serve(request));
  const Snapshot snapshot = list_.snapshot();
  const bool gzip = acceptsGzip(request.acceptEncoding) && gzipAvailable();
  std::shared_ptr<const RenderedDocument> ready;
  bool queued = true;
  bool startRender = false;
  bool startGzip = false;
  {
    std::lock_guard lock(mutex_);
    if (cached_ && cached_->version() == snapshot) {
      ready = cached_;
      if (gzip && !ready->gzipMade() && ready->plain()->body.size() > kGzipInPlaceBytes) {
        auto& waiting = gzipping_[ready];
        startGzip = waiting.empty();
        waiting.push_back(Waiter{std::move(respond), gzip, request.ifNoneMatch});
      } else {
        queued = false;
      }
    } else {
      auto& waiting = rendering_[snapshot];
      startRender = waiting.empty();
      waiting.push_back(Waiter{std::move(respond), gzip, request.ifNoneMatch});
    }
  }
  if (startRender) return renderInBackground(snapshot);
  if (startGzip) return gzipInBackground(ready);
  // The common case: the version, and the form asked for, are made.
  if (!queued) respond(answer(*ready, gzip, request.ifNoneMatch));
}

void DocumentHandler::renderInBackground(const Snapshot& version) const {
  background_([this, version] {
    auto fresh = render(version);
    std::vector<Waiter> waiters;
    {
      std::lock_guard lock(mutex_);
      keep(fresh);
      waiters = std::move(rendering_[version]);
      rendering_.erase(version);
    }
    logHostsLeftOut(*fresh);
    for (const auto& waiter : waiters) {
      // The gzip form, when any waiter asks for it, is made here once.
      waiter.respond(answer(*fresh, waiter.gzip, waiter.ifNoneMatch));
    }
  });
}

void DocumentHandler::gzipInBackground(const std::shared_ptr<const RenderedDocument>& document) const {
  background_([this, document] {
    (void)document->gzip();
    std::vector<Waiter> waiters;
    {
      std::lock_guard lock(mutex_);
      waiters = std::move(gzipping_[document]);
      gzipping_.erase(document);
    }
    for (const auto& waiter : waiters) waiter.respond(answer(*document, waiter.gzip, waiter.ifNoneMatch));
  });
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

}  // namespace varnel
