#include "support/tls_client.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

namespace varnel::testing {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

// The stream takes its settings from context when it is built, so it stays empty until the files
// are loaded and verification is on. It is declared after io and context because it uses both and
// must be destroyed first.
struct TlsClient::State {
  asio::io_context io;
  ssl::context context{ssl::context::tls_client};
  std::optional<ssl::stream<asio::ip::tcp::socket>> stream;
  asio::streambuf buffer;
  bool connected = false;
  std::string error;
};

TlsClient::TlsClient(unsigned short port, const Options& options) : state_(std::make_unique<State>()) {
  State& s = *state_;
  boost::system::error_code ec;
  s.context.load_verify_file(options.caFile, ec);
  if (!ec && !options.certFile.empty()) s.context.use_certificate_chain_file(options.certFile, ec);
  if (!ec && !options.keyFile.empty()) s.context.use_private_key_file(options.keyFile, ssl::context::pem, ec);
  if (ec) {
    s.error = "client files: " + ec.message();
    return;
  }
  s.context.set_verify_mode(ssl::verify_peer);
  s.stream.emplace(s.io, s.context);
  auto& socket = s.stream->next_layer();
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) {
    s.error = "connect: " + ec.message();
    return;
  }
  const timeval limit{10, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  s.stream->handshake(ssl::stream_base::client, ec);
  if (ec) {
    s.error = "handshake: " + ec.message();
    return;
  }
  s.connected = true;
}

TlsClient::~TlsClient() = default;

bool TlsClient::connected() const { return state_->connected; }
const std::string& TlsClient::error() const { return state_->error; }

std::string TlsClient::peerCommonName() const {
  if (!state_->connected) return "";
  // get1 hands over a reference of our own, which X509_free gives back.
  X509* certificate = SSL_get1_peer_certificate(state_->stream->native_handle());
  if (!certificate) return "";
  // Zero-filled, so a certificate without a common name gives the empty text; a longer name is cut
  // to 255 bytes.
  char name[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name, sizeof name);
  X509_free(certificate);
  return name;
}

std::optional<RawResponse> TlsClient::get(std::string_view path) {
  State& s = *state_;
  if (!s.connected) return std::nullopt;
  const std::string request = "GET " + std::string(path) + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
  boost::system::error_code ec;
  asio::write(*s.stream, asio::buffer(request), ec);
  if (ec) return std::nullopt;
  // This may read beyond the blank line. headEnd counts up to and including it; what follows is
  // already body.
  const std::size_t headEnd = asio::read_until(*s.stream, s.buffer, "\r\n\r\n", ec);
  if (ec) return std::nullopt;
  std::string head(asio::buffers_begin(s.buffer.data()), asio::buffers_begin(s.buffer.data()) + headEnd);
  s.buffer.consume(headEnd);
  RawResponse response = parseHead(head);
  const std::size_t length = std::stoul(response.header("Content-Length").value_or("0"));
  // With a Content-Length of 100 and 30 bytes buffered, 70 more are read. The connection stays
  // open, so the body's end is known by its length alone.
  if (s.buffer.size() < length) asio::read(*s.stream, s.buffer, asio::transfer_exactly(length - s.buffer.size()), ec);
  if (ec) return std::nullopt;
  response.body.assign(asio::buffers_begin(s.buffer.data()), asio::buffers_begin(s.buffer.data()) + length);
  s.buffer.consume(length);
  return response;
}

}  // namespace varnel::testing
