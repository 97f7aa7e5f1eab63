// The server's TLS: the certificate it presents, its key, and the CA whose
// certificates clients must present, when one is given.
//
// Builds without OpenSSL (Windows) have no TLS: makeTlsContext then fails
// with a text that says so.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/file_stamp.h"
#include "base/status.h"
#include "base/utc_time.h"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl
struct ssl_st;
using SSL = ssl_st;

namespace varnel {

struct TlsFiles {
  std::string certificate;  // PEM: the certificate, then its chain
  std::string key;          // PEM: the private key
  std::string clientCa;     // PEM: the CAs for client certificates; empty asks for none
};

// A context from the files: TLS 1.2 and 1.3 only, forward-secret AEAD
// ciphers for 1.2, buffers let go while a connection is idle, and with a
// client CA, a handshake that refuses every client without a certificate
// it signed. The error says what failed, without the files' contents.
Result<std::shared_ptr<boost::asio::ssl::context>> makeTlsContext(const TlsFiles& files);

// When the certificate that `context` presents expires (its notAfter), or
// nullopt when it has none or the build has no TLS.
std::optional<UtcTime> certificateExpiryOf(boost::asio::ssl::context& context);

// The context new connections get. A reload that fails leaves the one in
// use; connections keep the context they were made with.
//
// Thread-safe.
class TlsContextSource {
 public:
  TlsContextSource(TlsFiles files, std::shared_ptr<boost::asio::ssl::context> first);

  std::shared_ptr<boost::asio::ssl::context> current() const;

  // Reads the files again and, when they load, puts them in use.
  Status reload();

  // When the certificate in use expires (its notAfter); nullopt when the
  // build has no TLS.
  std::optional<UtcTime> certificateExpiry() const;

  // Which files are in use: higher after every reload that put new ones in use.
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  // Whether the client CAs in use now verify the certificate that the peer
  // of `ssl` (a finished server handshake) presented; true when they ask
  // for none. A client whose CA was taken out is revoked this way.
  bool trustsPeerOf(SSL* ssl) const;
  // The same, but only when a file's size or time of change differs from
  // the last load; nullopt when none does.
  std::optional<Status> reloadIfChanged();

 private:
  using Stamps = std::vector<FileStamp>;
  Stamps stampsNow() const;

  const TlsFiles files_;
  mutable std::mutex mutex_;
  std::shared_ptr<boost::asio::ssl::context> current_;
  Stamps stamps_;
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace varnel
