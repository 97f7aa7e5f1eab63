// A document of one version of the list, made once and shared by every
// request of that version: the body, its entity tag, and its gzip form,
// made on the first request that asks for it. The proxy's configuration is
// one form of it; the status page's list of sites is another.
//
// Thread-safety: immutable once made, but for the gzip form, which is made
// once whichever thread asks first; any thread may use it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "domains/domain_list.h"
#include "http/message.h"

namespace varnel {

// What a document is made of: its header lines (each ending in CRLF; the
// content type at least) and how its body is made from a list. The render
// adds to `hostsLeftOut` the names of the sites whose rule leaves out hosts.
struct DocumentForm {
  std::string headerLines;
  std::function<std::string(const Records& records, std::vector<std::string>& hostsLeftOut)> render;
  // Bodies of this size or more, plain or gzip, also get a kernel copy
  // (see SharedEntity); kNoKernelCopy where no connection sends from one.
  std::size_t kernelCopyFrom = kKernelCopyFrom;
};

// A strong entity tag for `body`, quoted; the same bytes give the same tag
// in every build and every process.
std::string strongEntityTag(std::string_view body);

// The proxy's configuration in YAML; `ruleSuffix` follows every router's
// host rule (see renderDocument).
DocumentForm proxyConfigurationForm(std::string ruleSuffix = "", std::size_t kernelCopyFrom = kKernelCopyFrom);

class RenderedDocument {
 public:
  explicit RenderedDocument(Snapshot version, std::string_view ruleSuffix = "");
  RenderedDocument(Snapshot version, const DocumentForm& form);

  // The list it was made from.
  const Snapshot& version() const { return version_; }

  // The answers: content type, Vary, ETag and the body.
  const std::shared_ptr<const SharedEntity>& plain() const { return plain_; }
  // With Content-Encoding: gzip; nullptr where the build has no compressor.
  std::shared_ptr<const SharedEntity> gzip() const;

  // 304 answers for each: Vary and ETag, no body.
  const std::shared_ptr<const SharedEntity>& notModified() const { return notModified_; }
  std::shared_ptr<const SharedEntity> gzipNotModified() const;
  // Whether the gzip form has been made (or found impossible) already.
  bool gzipMade() const { return gzipMade_.load(std::memory_order_acquire); }

  // Strong entity tags, quoted: a hash of the body, and the same with
  // "-gzip" for the compressed form, whose bytes differ.
  const std::string& etag() const { return etag_; }
  const std::string& gzipEtag() const { return gzipEtag_; }

  // The sites whose rule leaves out hosts the proxy cannot match.
  const std::vector<std::string>& hostsLeftOut() const { return hostsLeftOut_; }

 private:
  void makeGzip() const;

  Snapshot version_;
  std::uint64_t generation_;  // of every entity it makes
  std::string headerLines_;
  std::size_t kernelCopyFrom_;
  std::string etag_;
  std::string gzipEtag_;
  std::vector<std::string> hostsLeftOut_;
  std::shared_ptr<const SharedEntity> plain_;
  std::shared_ptr<const SharedEntity> notModified_;
  mutable std::once_flag gzipOnce_;
  mutable std::atomic<bool> gzipMade_{false};
  mutable std::shared_ptr<const SharedEntity> gzip_;             // set once, under gzipOnce_
  mutable std::shared_ptr<const SharedEntity> gzipNotModified_;  // likewise
};

}  // namespace varnel
