#include "document/rendered_document.h"

#include <atomic>
#include <cstdint>

#include "base/hex.h"
#include "document/gzip.h"
#include "document/traefik_document.h"

namespace varnel {
namespace {

constexpr std::string_view kVary = "Vary: Accept-Encoding\r\n";

// Versions are numbered in the order their documents are first made, which
// is the order of the versions: each is rendered after the one before it.
// Every form of one version shares its number, so that the status page's
// list never makes the proxy's document of the same version look older.
class VersionNumbers {
 public:
  std::uint64_t numberOf(const Snapshot& version) {
    std::lock_guard lock(mutex_);
    const bool same = !last_.expired() && !last_.owner_before(version) && !version.owner_before(last_);
    if (!same) {
      last_ = version;
      ++number_;
    }
    return number_;
  }

 private:
  std::mutex mutex_;
  std::weak_ptr<const Records> last_;  // guarded by mutex_
  std::uint64_t number_ = 0;           // guarded by mutex_
};

VersionNumbers gVersionNumbers;

std::shared_ptr<const SharedEntity> entity(std::string headerLines, std::string body, std::uint64_t generation,
                                           std::size_t kernelCopyFrom) {
  return shareEntity(SharedEntity{std::move(headerLines), std::move(body), generation}, kernelCopyFrom);
}

std::string tagLine(std::string_view etag) { return "ETag: " + std::string(etag) + "\r\n"; }

}  // namespace

// FNV-1a, 64 bits: stable across builds and restarts, so that a client's
// tag stays good for as long as the bytes do.
std::string strongEntityTag(std::string_view body) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : body) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  std::string tag = "\"";
  hex::append(tag, hash, 16);
  tag += '"';
  return tag;
}

DocumentForm proxyConfigurationForm(std::string ruleSuffix, std::size_t kernelCopyFrom) {
  return DocumentForm{
      .headerLines = "Content-Type: text/yaml; charset=utf-8\r\n",
      .render = [ruleSuffix = std::move(ruleSuffix)](const Records& records, std::vector<std::string>& hostsLeftOut) {
        return renderDocument(records, ruleSuffix, hostsLeftOut);
      },
      .kernelCopyFrom = kernelCopyFrom};
}

RenderedDocument::RenderedDocument(Snapshot version, std::string_view ruleSuffix)
    : RenderedDocument(std::move(version), proxyConfigurationForm(std::string(ruleSuffix))) {}

RenderedDocument::RenderedDocument(Snapshot version, const DocumentForm& form)
    : version_(std::move(version)),
      generation_(gVersionNumbers.numberOf(version_)),
      headerLines_(form.headerLines),
      kernelCopyFrom_(form.kernelCopyFrom) {
  std::string body = form.render(*version_, hostsLeftOut_);
  etag_ = strongEntityTag(body);
  gzipEtag_ = etag_.substr(0, etag_.size() - 1) + "-gzip\"";
  plain_ = entity(headerLines_ + std::string(kVary) + tagLine(etag_), std::move(body), generation_, kernelCopyFrom_);
  notModified_ = entity(std::string(kVary) + tagLine(etag_), "", generation_, kernelCopyFrom_);
}

void RenderedDocument::makeGzip() const {
  std::call_once(gzipOnce_, [this] {
    auto compressed = gzipCompress(plain_->body);
    if (!compressed) return;
    gzip_ = entity(headerLines_ + "Content-Encoding: gzip\r\n" + std::string(kVary) + tagLine(gzipEtag_),
                   std::move(*compressed), generation_, kernelCopyFrom_);
    gzipNotModified_ = entity(std::string(kVary) + tagLine(gzipEtag_), "", generation_, kernelCopyFrom_);
  });
  gzipMade_.store(true, std::memory_order_release);
}

std::shared_ptr<const SharedEntity> RenderedDocument::gzip() const {
  makeGzip();
  return gzip_;
}

std::shared_ptr<const SharedEntity> RenderedDocument::gzipNotModified() const {
  makeGzip();
  return gzipNotModified_;
}

}  // namespace varnel
