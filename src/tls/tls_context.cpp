#include "tls/tls_context.h"

#include <ctime>
#include <fstream>

#ifdef VARNEL_HAVE_TLS
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>
#endif

namespace varnel {

namespace {

// Mozilla's "intermediate" choice for TLS 1.2: forward secrecy and AEAD
// only. TLS 1.3 keeps OpenSSL's own suites, which are all such.
[[maybe_unused]] constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

[[maybe_unused]] bool readable(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return in.good() && in.peek() != std::ifstream::traits_type::eof();
}

[[maybe_unused]] std::string quoted(const std::string& path) { return "\"" + path + "\""; }

}  // namespace

Result<std::shared_ptr<boost::asio::ssl::context>> makeTlsContext(const TlsFiles& files) {
#ifndef VARNEL_HAVE_TLS
  (void)files;
  return fail("this build has no TLS");
#else
  namespace ssl = boost::asio::ssl;
  if (!readable(files.certificate)) return fail("cannot read the certificate file " + quoted(files.certificate));
  if (!readable(files.key)) return fail("cannot read the key file " + quoted(files.key));
  if (!files.clientCa.empty() && !readable(files.clientCa)) {
    return fail("cannot read the client CA file " + quoted(files.clientCa));
  }

  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_cipher_list(native, kTls12Ciphers);
  // An idle connection holds no record buffers.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  // Resumption by tickets, which the server does not store; the cache of
  // sessions it does store has a bound no client can raise.
  SSL_CTX_sess_set_cache_size(native, 1024);

  boost::system::error_code ec;
  context->use_certificate_chain_file(files.certificate, ec);
  if (ec) return fail("the certificate file " + quoted(files.certificate) + " holds no usable certificate");
  context->use_private_key_file(files.key, ssl::context::pem, ec);
  if (ec) {
    // OpenSSL checks the key against the certificate as it loads it.
    if (ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == X509_R_KEY_VALUES_MISMATCH) {
      return fail("the key does not match the certificate");
    }
    return fail("the key file " + quoted(files.key) + " holds no usable private key");
  }
  if (SSL_CTX_check_private_key(native) != 1) return fail("the key does not match the certificate");

  if (!files.clientCa.empty()) {
    context->load_verify_file(files.clientCa, ec);
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(files.clientCa.c_str());
    if (ec || names == nullptr) {
      return fail("the client CA file " + quoted(files.clientCa) + " holds no usable certificate");
    }
    SSL_CTX_set_client_CA_list(native, names);  // told to clients, so that they pick their certificate
    context->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    // Sessions resumed with a verified client need a context of their own.
    static const unsigned char kSessionContext[] = "varnel";
    SSL_CTX_set_session_id_context(native, kSessionContext, sizeof kSessionContext - 1);
  }
  return context;
#endif
}

std::optional<UtcTime> certificateExpiryOf(boost::asio::ssl::context& context) {
#ifndef VARNEL_HAVE_TLS
  (void)context;
  return std::nullopt;
#else
  X509* certificate = SSL_CTX_get0_certificate(context.native_handle());
  const ASN1_TIME* end = certificate ? X509_get0_notAfter(certificate) : nullptr;
  std::tm civil{};
  if (!end || ASN1_TIME_to_tm(end, &civil) != 1) return std::nullopt;
  return fromCivil(CivilTime{.year = civil.tm_year + 1900,
                             .month = static_cast<unsigned>(civil.tm_mon + 1),
                             .day = static_cast<unsigned>(civil.tm_mday),
                             .hour = static_cast<unsigned>(civil.tm_hour),
                             .minute = static_cast<unsigned>(civil.tm_min),
                             .second = static_cast<unsigned>(civil.tm_sec)});
#endif
}

TlsContextSource::TlsContextSource(TlsFiles files, std::shared_ptr<boost::asio::ssl::context> first)
    : files_(std::move(files)), current_(std::move(first)), stamps_(stampsNow()) {}

std::shared_ptr<boost::asio::ssl::context> TlsContextSource::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

std::optional<UtcTime> TlsContextSource::certificateExpiry() const { return certificateExpiryOf(*current()); }

TlsContextSource::Stamps TlsContextSource::stampsNow() const {
  Stamps stamps;
  for (const std::string* path : {&files_.certificate, &files_.key, &files_.clientCa}) {
    stamps.push_back(path->empty() ? FileStamp() : stampOf(*path));
  }
  return stamps;
}

Status TlsContextSource::reload() {
  const Stamps stamps = stampsNow();
  auto made = makeTlsContext(files_);
  std::lock_guard lock(mutex_);
  // A pair that does not load is not tried again until a file changes.
  stamps_ = stamps;
  if (!made) return made.error();
  current_ = std::move(*made);
  generation_.fetch_add(1, std::memory_order_release);
  return Status();
}

bool TlsContextSource::trustsPeerOf(SSL* ssl) const {
#ifndef VARNEL_HAVE_TLS
  (void)ssl;
  return true;
#else
  const std::shared_ptr<boost::asio::ssl::context> context = current();
  SSL_CTX* native = context->native_handle();
  if ((SSL_CTX_get_verify_mode(native) & SSL_VERIFY_PEER) == 0) return true;
  X509* peer = SSL_get1_peer_certificate(ssl);
  if (!peer) return false;
  X509_STORE_CTX* check = X509_STORE_CTX_new();
  bool trusted = false;
  // The chain the client sent beside its certificate, checked against the
  // CAs in use now, as a new handshake would check it.
  if (check && X509_STORE_CTX_init(check, SSL_CTX_get_cert_store(native), peer, SSL_get_peer_cert_chain(ssl)) == 1) {
    X509_STORE_CTX_set_purpose(check, X509_PURPOSE_SSL_CLIENT);
    trusted = X509_verify_cert(check) == 1;
  }
  X509_STORE_CTX_free(check);
  X509_free(peer);
  return trusted;
#endif
}

std::optional<Status> TlsContextSource::reloadIfChanged() {
  // The files are looked at outside the lock: a slow disk must not hold up
  // current(), which every new connection calls.
  const Stamps now = stampsNow();
  {
    std::lock_guard lock(mutex_);
    if (now == stamps_) return std::nullopt;
  }
  return reload();
}

}  // namespace varnel
