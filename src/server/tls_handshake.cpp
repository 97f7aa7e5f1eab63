/*
 * Takes a new connection from its first byte to a running session. It peeks at one byte, then
 * either does the TLS handshake and moves the stream into a session, or answers in plain text and
 * reads until the client closes. The handler of a pending wait, read, write or handshake holds a
 * shared pointer, which keeps the object alive between steps, while the timer and the budget hold
 * weak ones. One timer serves both the handshake and the drain. The object must be owned by a
 * shared_ptr before run() is called.
 */
#include "server/tls_handshake.h"

#ifdef VARNEL_HAVE_TLS

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <string_view>

#include "base/bounds.h"
#include "net/asio.h"
#include "net/peer_address.h"
#include "server/session.h"

namespace varnel {
namespace {

// A TLS connection's first record is a handshake; a plain request starts
// with a letter.
constexpr unsigned char kTlsHandshakeRecord = 0x16;
// As Go's servers answer it.
constexpr std::string_view kPlainHttpOnTlsPort =
    "HTTP/1.0 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "Client sent an HTTP request to an HTTPS server.\n";
constexpr std::size_t kScratchBytes = 4096;

}  // namespace

// Members are initialised in the order the header declares them, and that order matters: peer_
// reads the address before stream_ takes the socket, and stream_ needs tls_ already set.
TlsHandshake::TlsHandshake(IoThreads::Socket&& socket, std::shared_ptr<asio::ssl::context> tls,
                           std::shared_ptr<const ServerContext> context, OpenConnection connection)
    : tls_(std::move(tls)),
      context_(std::move(context)),
      connection_(std::move(connection)),
      peer_(peerAddress(socket)),
      began_(IoClock::now()),
      stream_(std::move(socket), *tls_),
      timer_(stream_.get_executor()),
      hold_(context_->options.unfinishedRequests, peer_) {}

void TlsHandshake::run() {
  asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
    self->closeAt(self->began_ + self->context_->options.requestTimeout);
    self->waitForFirstByte();
  });
}

// Setting a new expiry cancels the wait before it, whose handler then gets an error and returns,
// so a second call replaces the deadline. The weak pointer lets a finished connection go before
// its timer is due.
void TlsHandshake::closeAt(IoClock::time_point deadline) {
  timer_.expires_at(deadline);
  timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->close();
  });
}

// Closing the socket makes pending operations complete with an error, and their handlers let go of
// the object. Those handlers may call close() again, so it must bear being run twice.
void TlsHandshake::close() {
  boost::system::error_code ignored;
  timer_.cancel();
  socket().close(ignored);
}

void TlsHandshake::waitForFirstByte() {
  socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
    self->onFirstByte(ec);
  });
}

void TlsHandshake::onFirstByte(boost::system::error_code ec) {
  if (ec) return close();
  // A look at the first byte, left in place for the handshake.
  unsigned char first = 0;
  const std::size_t peeked = socket().receive(asio::buffer(&first, 1), tcp::socket::message_peek, ec);
  // The socket can be reported readable with nothing to read, so wait again, still under the
  // deadline set in run().
  if (ec == asio::error::would_block || ec == asio::error::try_again) return waitForFirstByte();
  if (ec || peeked == 0) return close();
  // A request that begins "GET" has 0x47 first, not 0x16, and is refused in plain text, as is any
  // other first byte.
  if (first != kTlsHandshakeRecord) return refusePlainHttp();
  // The function given to the budget holds only a weak pointer and the executor, so it may outlast
  // this object. Posting runs close() as a handler of its own, not inside the budget's call.
  hold_.set(bounds::kHandshakeBytes, [this] {
    return [weak = weak_from_this(), executor = stream_.get_executor()] {
      asio::post(executor, [weak] {
        if (auto self = weak.lock()) self->close();
      });
    };
  });
  // The files whose client CAs this handshake is checked against; when
  // others were put in use since this connection took its context, its
  // first request checks the peer against those.
  trustedAtGeneration_ = kPeerNeverChecked;
  if (const TlsContextSource* tls = context_->options.tls) {
    // Read before the context is compared: if the files change from generation 4 to 5 in between,
    // current() no longer matches tls_ and the peer stays marked as never checked. The other order
    // could pair the old context with 5.
    const std::uint64_t generation = tls->generation();
    if (tls->current() == tls_) trustedAtGeneration_ = generation;
  }
  stream_.async_handshake([self = shared_from_this()](boost::system::error_code error, std::size_t) {
    self->onHandshake(error);
  });
}

void TlsHandshake::onHandshake(boost::system::error_code ec) {
  hold_.set(0, [] { return std::function<void()>(); });  // OpenSSL holds the handshake no more
  if (ec) return close();
  timer_.cancel();
  // The timer is cancelled before this point because the stream, and the socket in it, now belong
  // to the session; nothing here may use them afterwards.
  std::make_shared<BasicSession<TlsStream>>(std::move(stream_), context_, std::move(connection_),
                                            TlsStart{.tls = tls_, .began = began_, .trustedAtGeneration = trustedAtGeneration_})
      ->run();
}

void TlsHandshake::refusePlainHttp() {
  // Written to the socket beneath the TLS stream, so the answer goes out unencrypted.
  asio::async_write(socket(), asio::buffer(kPlainHttpOnTlsPort.data(), kPlainHttpOnTlsPort.size()),
                    [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                      if (ec) return self->close();
                      boost::system::error_code ignored;
                      // Only the sending side is shut, which tells the client the answer is
                      // complete. Closing at once with input unread could make TCP reset the
                      // connection and lose the answer.
                      self->socket().shutdown(tcp::socket::shutdown_send, ignored);
                      self->closeAt(IoClock::now() + bounds::kDrainTime);
                      self->drainUntilClosed();
                    });
}

void TlsHandshake::drainUntilClosed() {
  // Made on the first drain only, so connections that go on to TLS never pay for it. Each read
  // overwrites the last.
  if (!scratch_) scratch_ = std::make_unique<char[]>(kScratchBytes);
  socket().async_read_some(asio::buffer(scratch_.get(), kScratchBytes),
                           [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                             if (!ec) return self->drainUntilClosed();
                             self->close();
                           });
}

}  // namespace varnel

#endif  // VARNEL_HAVE_TLS
