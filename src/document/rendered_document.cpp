#include "document/rendered_document.h"

#include <atomic>
#include <cstdint>

#include "base/hex.h"
#include "document/gzip.h"
#include "document/traefik_document.h"

namespace varnel {
namespace {

constexpr std::string_view kContentType = "Content-Type: text/yaml; charset=utf-8\r\n";
constexpr std::string_view kVary = "Vary: Accept-Encoding\r\n";

// FNV-1a, 64 bits: stable across builds and restarts, so that a client's
// tag stays good for as long as the bytes do.
std::string entityTag(std::string_view body) {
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

// Documents are numbered in the order they are made, which is the order of
// their versions: each version is rendered after the one before it.
std::atomic<std::uint64_t> gLastGeneration{0};

std::shared_ptr<const SharedEntity> entity(std::string headerLines, std::string body, std::uint64_t generation) {
  return std::make_shared<const SharedEntity>(SharedEntity{std::move(headerLines), std::move(body), generation});
}

std::string tagLine(std::string_view etag) { return "ETag: " + std::string(etag) + "\r\n"; }

}  // namespace

RenderedDocument::RenderedDocument(Snapshot version, std::string_view ruleSuffix)
    : version_(std::move(version)), generation_(gLastGeneration.fetch_add(1, std::memory_order_relaxed) + 1) {
  std::string body = renderDocument(*version_, ruleSuffix, hostsLeftOut_);
  etag_ = entityTag(body);
  gzipEtag_ = etag_.substr(0, etag_.size() - 1) + "-gzip\"";
  plain_ = entity(std::string(kContentType) + std::string(kVary) + tagLine(etag_), std::move(body), generation_);
  notModified_ = entity(std::string(kVary) + tagLine(etag_), "", generation_);
}

void RenderedDocument::makeGzip() const {
  std::call_once(gzipOnce_, [this] {
    auto compressed = gzipCompress(plain_->body);
    if (!compressed) return;
    gzip_ = entity(std::string(kContentType) + "Content-Encoding: gzip\r\n" + std::string(kVary) + tagLine(gzipEtag_),
                   std::move(*compressed), generation_);
    gzipNotModified_ = entity(std::string(kVary) + tagLine(gzipEtag_), "", generation_);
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
