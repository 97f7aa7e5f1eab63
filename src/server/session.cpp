#include "server/session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <array>
#include <type_traits>

#include "base/bounds.h"
#include "base/contract_texts.h"
#include "base/text.h"
#include "tls/tls_stream.h"

#include "net/asio.h"
#include "net/peer_address.h"
#include "http/request_framing.h"
#include "http/request_router.h"
#include "http/response_head.h"
#include "tls/tls_allocator.h"

namespace varnel {


namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// Room past the head limit, so that an oversized head is reported as such.
constexpr std::size_t kBufferSlack = 4096;

bool isQuietClose(beast::error_code ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message ||
         ec == beast::error::timeout || ec == asio::error::eof ||
         ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::bad_descriptor;
}

// Every value of a field, joined as one list.
std::string joinedField(const http::fields& fields, http::field name) {
  std::string joined;
  const auto [first, last] = fields.equal_range(name);
  for (auto it = first; it != last; ++it) {
    if (!joined.empty()) joined += ", ";
    joined += it->value();
  }
  return joined;
}

}  // namespace

template <class Stream>
BasicSession<Stream>::BasicSession(Stream&& stream, std::shared_ptr<const ServerContext> context,
                                   OpenConnection connection, TlsStart start)
    : tls_(std::move(start.tls)),
      context_(std::move(context)),
      connection_(std::move(connection)),
      began_(start.began),
      stream_(std::move(stream)),
      peer_(peerAddress(socket())),
      deadline_(socket().get_executor()),
      // The head limit bounds the head; the buffer's bound keeps chunk-size
      // lines, chunk extensions and trailers that never end from growing it.
      buffer_(context_->options.headerLimit + kBufferSlack),
      trustedAtGeneration_(start.trustedAtGeneration),
      bufferHold_(context_->options.unfinishedRequests, peer_) {}

template <class Stream>
BasicSession<Stream>::~BasicSession() {
  releaseAnswer();
}

template <class Stream>
IoThreads::Socket& BasicSession<Stream>::socket() {
  return beast::get_lowest_layer(stream_);
}

template <class Stream>
void BasicSession<Stream>::run() {
  asio::dispatch(socket().get_executor(), [self = this->shared_from_this()] {
    if constexpr (kTls) {
      // Called from the stream's own operations, which hold the session.
      self->stream_.whenPartialRecordChanges(
          [](void* session) { static_cast<BasicSession*>(session)->countBuffer(); }, self.get());
    }
    self->readHeader(self->began_);
  });
}

// --- states and deadlines ---

template <class Stream>
typename BasicSession<Stream>::Duration BasicSession<Stream>::limitOf(State state) const {
  switch (state) {
    case State::kReading:
      if (waitingForFirstByte_) return *context_->options.idleTimeout;
      return context_->options.requestTimeout;  // the whole request: the body gets no fresh limit
    case State::kWriting:
      return context_->options.writeTimeout;  // each piece: the limit follows the progress
    case State::kClosing:
      return bounds::kDrainTime;
    case State::kRunning:
    case State::kWaiting:  // a handler's work has no limit; a client that leaves ends the wait
    case State::kClosed:
      break;
  }
  return Duration::max();
}

template <class Stream>
void BasicSession<Stream>::enter(State next, TimePoint since) {
  state_ = next;
  const Duration limit = limitOf(next);
  deadline_.set(limit == Duration::max() ? TimePoint::max() : since + limit, OnDeadline{this->weak_from_this()});
}

template <class Stream>
void BasicSession<Stream>::OnDeadline::operator()(beast::error_code ec) const {
  if (ec) return;
  auto self = session.lock();
  if (!self || self->state_ == State::kClosed) return;
  // The pending read or write ends with operation_aborted.
  if (self->deadline_.wake(OnDeadline{session})) self->closeSocket();
}

// --- kReading ---

template <class Stream>
void BasicSession<Stream>::readHeader(TimePoint since) {
  parser_.emplace();
  parser_->header_limit(context_->options.headerLimit);
  parser_->body_limit(context_->options.bodyLimit);
  // Assignment would keep a large body's buffer; a swap lets it go.
  Request().body.swap(request_.body);
  request_ = Request{};
  route_ = nullptr;
  // Bytes already here (a request sent behind the last) begin the request.
  waitingForFirstByte_ = context_->options.idleTimeout && buffer_.size() == 0;
  enter(State::kReading, since);
  readingBody_ = false;
  readRequest();
}

// Beast's own read loops until the head (or the body) is whole; this one
// does the same, and counts the buffer against the budget before each read,
// since a request that comes in pieces grows it.
template <class Stream>
void BasicSession<Stream>::readRequest() {
  const auto done = [this] { return readingBody_ ? parser_->is_done() : parser_->is_header_done(); };
  beast::error_code ec;
  while (buffer_.size() > 0 && !done()) {
    buffer_.consume(parser_->put(buffer_.data(), ec));
    if (ec == http::error::need_more) {
      ec = {};
      break;
    }
    if (ec) return onRequestRead(ec);
  }
  if (done()) return onRequestRead({});
  const std::size_t room = beast::read_size(buffer_, bounds::kReadBytes);
  if (room == 0) return onRequestRead(http::error::buffer_overflow);
  const auto into = buffer_.prepare(room);
  countBuffer();
  stream_.async_read_some(into, [self = this->shared_from_this()](beast::error_code error, std::size_t bytes) {
    self->buffer_.commit(bytes);
    if (self->waitingForFirstByte_ && bytes > 0) {
      self->waitingForFirstByte_ = false;
      self->enter(State::kReading, IoClock::now());
    }
    if (error == asio::error::eof) {
      // As Beast reads it: a message that may end with the connection does.
      if (!self->parser_->got_some()) return self->onRequestRead(http::error::end_of_stream);
      error = {};
      self->parser_->put_eof(error);
      return self->onRequestRead(error);
    }
    if (error) return self->onRequestRead(error);
    self->readRequest();
  });
}

template <class Stream>
void BasicSession<Stream>::onRequestRead(beast::error_code ec) {
  if (readingBody_) return onBody(ec);
  onHeader(ec);
}

// Whether the client CAs in use still trust this connection's peer: once
// they change, a client whose CA was taken out is served no more, though
// its connection was made before (taking a CA out is how a client is
// revoked). Checked once per change of the files.
template <class Stream>
bool BasicSession<Stream>::peerStillTrusted() {
  if constexpr (kTls) {
    const TlsContextSource* tls = context_->options.tls;
    if (!tls || tls->generation() == trustedAtGeneration_) return true;
    if (!tls->trustsPeerOf(stream_.native_handle())) return false;
    trustedAtGeneration_ = tls->generation();
  }
  return true;
}

template <class Stream>
void BasicSession<Stream>::onHeader(beast::error_code ec) {
  if (ec) return answerReadError(ec);
  if (!peerStillTrusted()) return closeSocket();
  inFlight_.emplace(context_->inFlight);

  const auto& header = parser_->get();
  version_ = header.version();
  keepAlive_ = header.keep_alive();
  requestIsHead_ = header.method() == http::verb::head;
  if (auto refusal = checkFraming(version_, header)) {
    keepAlive_ = false;
    requestIsHead_ = false;
    return send(std::move(*refusal), true);
  }

  request_.peer = peer_;
  request_.acceptEncoding = joinedField(header, http::field::accept_encoding);
  request_.ifNoneMatch = joinedField(header, http::field::if_none_match);
  request_.authorization = joinedField(header, http::field::authorization);
  request_.accept = joinedField(header, http::field::accept);
  request_.host = joinedField(header, http::field::host);
  RouteDecision decision = routeRequest(context_->routes, header.method_string(), header.target(),
                                        header.method() == http::verb::get || requestIsHead_, request_);
  switch (decision.kind) {
    case RouteDecision::Kind::kBadRequest:
      keepAlive_ = false;
      return send(std::move(decision.answer), true);
    case RouteDecision::Kind::kAnswer:
      return answerEarly(std::move(decision.answer));
    case RouteDecision::Kind::kHandle:
      route_ = decision.route;
      parser_->get().body().keep = route_->keepsBody;
      break;
  }
  if (parser_->is_done()) return runHandler();

  if (version_ >= 11 && text::equalsIgnoringAsciiCase(header[http::field::expect], "100-continue")) {
    asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                        if (error) {
                          self->finishRequest();
                          return self->closeGracefully();
                        }
                        self->readBody();
                      });
    return;
  }
  readBody();
}

template <class Stream>
void BasicSession<Stream>::readBody() {
  readingBody_ = true;
  readRequest();
}

template <class Stream>
void BasicSession<Stream>::onBody(beast::error_code ec) {
  if (ec) return answerReadError(ec);
  request_.body = std::move(parser_->get().body().text);
  runHandler();
}

template <class Stream>
void BasicSession<Stream>::answerReadError(beast::error_code ec) {
  if (isQuietClose(ec)) {
    finishRequest();
    return closeSocket();
  }
  keepAlive_ = false;
  requestIsHead_ = false;
  if (ec == http::error::header_limit && !parser_->is_header_done()) {
    send(plainTextError(431, texts::kHeadTooLarge), true);
  } else if (ec == http::error::body_limit) {
    send(plainTextError(413, texts::kBodyTooLarge), true);
  } else {
    send(plainTextError(400, texts::kBadRequest), true);
  }
}

template <class Stream>
void BasicSession<Stream>::answerEarly(Response response) { send(std::move(response), !parser_->is_done()); }

template <class Stream>
void BasicSession<Stream>::countBuffer() {
  std::size_t bytes = buffer_.capacity();
  if constexpr (kTls) {
    // A record that stops short holds OpenSSL's record buffer until it ends.
    if (stream_.holdsPartialRecord()) bytes += kRecordBlockBytes;
  }
  bufferHold_.set(bytes, [this] {
    return [weak = this->weak_from_this(), executor = socket().get_executor()] {
      asio::post(executor, [weak] {
        if (auto self = weak.lock()) self->closeSocket();
      });
    };
  });
}

// --- kRunning and kWaiting ---

template <class Stream>
bool BasicSession<Stream>::onOwnThread() { return socket().get_executor().running_in_this_thread(); }

template <class Stream>
void BasicSession<Stream>::runHandler() {
  enter(State::kRunning);
  overflowed_ = false;
  // Read whole, the request is no longer unfinished: a large head that
  // waits for its answer (a refresh on a slow load) must not be shed for
  // another client's flood. What the buffer holds beyond it (a request
  // sent behind it) still counts.
  if (buffer_.size() == 0 && buffer_.capacity() > UnfinishedRequestBudget::kUncountedBytes) buffer_.shrink_to_fit();
  countBuffer();
  auto respond = [self = this->shared_from_this()](Response response) {
    if (self->onOwnThread()) return self->onAnswer(std::move(response));
    asio::post(self->socket().get_executor(), [self, response = std::move(response)]() mutable {
      self->onAnswer(std::move(response));
    });
  };
  Abandon abandon = dispatch(*route_, request_, std::move(respond));
  if (pending_) return send(*std::exchange(pending_, std::nullopt), false);  // answered during the dispatch
  abandon_ = std::move(abandon);
  enter(State::kWaiting);
  watchClient();
}

template <class Stream>
void BasicSession<Stream>::onAnswer(Response response) {
  switch (state_) {
    case State::kRunning:
      pending_ = std::move(response);  // runHandler sends it when the dispatch returns
      return;
    case State::kWaiting: {
      // The watching read owns the buffer until it ends; its end sends the answer.
      abandon_ = nullptr;
      pending_ = std::move(response);
      if constexpr (kTls) {
        stream_.cancel();
      } else {
        beast::error_code ignored;
        socket().cancel(ignored);
      }
      return;
    }
    default:
      return;  // the client went away first
  }
}

template <class Stream>
void BasicSession<Stream>::watchClient() {
  // The room the buffer has, rather than a fixed size: a wait should not
  // grow the buffer of every poll that waits.
  const std::size_t room = beast::read_size(buffer_, kScratchBytes);
  const bool keep = room > 0;
  const auto into = keep ? buffer_.prepare(room) : scratch();
  if (keep) countBuffer();
  stream_.async_read_some(into, [self = this->shared_from_this(), keep](beast::error_code ec, std::size_t bytes) {
    self->onWatched(ec, bytes, keep);
  });
}

template <class Stream>
void BasicSession<Stream>::onWatched(beast::error_code ec, std::size_t bytes, bool kept) {
  if (kept) {
    buffer_.commit(bytes);
  } else if (bytes > 0) {
    overflowed_ = true;
  }
  if (pending_) return send(*std::exchange(pending_, std::nullopt), overflowed_);
  if (!ec) return watchClient();
  // The client is gone, or the connection was closed under the wait: the
  // work lets go of it, and so does this connection.
  if (auto abandon = std::exchange(abandon_, nullptr)) abandon();
  finishRequest();
  closeSocket();
}

// --- kWriting ---

template <class Stream>
void BasicSession<Stream>::send(Response response, bool closeAfter) {
  if (context_->options.counters) context_->options.counters->count(request_.path, response.status);
  const bool keepAlive = keepAlive_ && !closeAfter && !context_->stopping;
  std::string head = responseHead(version_, response, keepAlive);
  answer_.take(std::move(head), std::move(response), requestIsHead_, keepAlive);
  // Unset since the last answer let go of its entity (releaseAnswer).
  if constexpr (!kTls) {
    if (answer_.hasKernelCopy()) {
      // The kernel copy is sent outside Asio, which asks the system each
      // time it is told; once is enough for the connection.
      beast::error_code ec;
      if (!socket().native_non_blocking()) socket().native_non_blocking(true, ec);
      if (!ec) answer_.sendBodyFromKernelCopy();
    }
  }
  // Through Asio the body is held until its write completes, however much
  // the socket took: counted from the start.
  if (!answer_.nextFromKernelCopy()) pinAnswer();
  writeSome();
}

template <class Stream>
void BasicSession<Stream>::pinAnswer() {
  auto* pinned = context_->options.pinned;
  if (pinned == nullptr || answer_.pinned()) return;
  answer_.pin(*pinned, this, peer_, [weak = this->weak_from_this(), executor = socket().get_executor()] {
    asio::post(executor, [weak] {
      if (auto self = weak.lock()) self->closeSocket();
    });
  });
}

// Writes piece by piece: the deadline follows the progress, and the other
// connections of this thread get a turn between pieces.
template <class Stream>
void BasicSession<Stream>::writeSome() {
  enter(State::kWriting);
  if (answer_.nextFromKernelCopy()) return sendFromKernelCopy();
  stream_.async_write_some(answer_.nextPiece(context_->options.writePiece),
                           [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                             self->answer_.wrote(n);
                             if (!ec && !self->answer_.done()) return self->writeSome();
                             self->onWritten(ec);
                           });
}

template <class Stream>
void BasicSession<Stream>::sendFromKernelCopy() {
  const auto sent = answer_.sendFromKernelCopy(static_cast<std::intptr_t>(socket().native_handle()),
                                               context_->options.kernelCopyPiece);
  const beast::error_code ec(sent.error, boost::system::system_category());
  if (!ec && answer_.done()) return onWritten({});
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return onWritten(ec);
  // Some of it is left: from here the connection holds the answer.
  pinAnswer();
  if (!ec) {
    // As after a piece written through Asio: the other connections get their turn first.
    asio::post(socket().get_executor(), [self = this->shared_from_this()] {
      if (self->state_ != State::kWriting) return self->onWritten(asio::error::operation_aborted);  // closed meanwhile
      self->writeSome();
    });
    return;
  }
  socket().async_wait(tcp::socket::wait_write, [self = this->shared_from_this()](beast::error_code error) {
    // Ended below, not by a close: the socket takes bytes.
    if (error == asio::error::operation_aborted && self->state_ == State::kWriting) error = {};
    if (error) return self->onWritten(error);
    self->writeSome();
  });
  // Asio's wait is woken by the socket's next change to writable; one that
  // came between the send and the wait would leave it asleep until the
  // deadline. Asio's own writes try again under its lock; this looks again.
  if (platform::KernelCopy::socketTakesBytes(static_cast<std::intptr_t>(socket().native_handle()))) {
    beast::error_code ignored;
    socket().cancel(ignored);
  }
}

template <class Stream>
void BasicSession<Stream>::releaseAnswer() { answer_.release(); }

template <class Stream>
void BasicSession<Stream>::onWritten(beast::error_code ec) {
  finishRequest();
  releaseAnswer();
  if (ec) return closeSocket();
  if (!answer_.keepsConnection() || !peerStillTrusted()) return closeGracefully();
  // A large request may have grown the buffer; idle connections keep little.
  if (buffer_.size() == 0 && buffer_.capacity() > UnfinishedRequestBudget::kUncountedBytes) {
    buffer_.shrink_to_fit();
    countBuffer();
  }
  readHeader();
}

// --- kClosing and kClosed ---

template <class Stream>
void BasicSession<Stream>::finishRequest() { inFlight_.reset(); }

template <class Stream>
void BasicSession<Stream>::closeGracefully() {
  enter(State::kClosing);
  if constexpr (kTls) {
    // close_notify, then the peer's, within the drain's limit.
    stream_.async_shutdown(
        [self = this->shared_from_this()](beast::error_code, std::size_t) { self->closeSocket(); });
  } else {
    beast::error_code ignored;
    socket().shutdown(tcp::socket::shutdown_send, ignored);
    drainUntilClosed();
  }
}

template <class Stream>
void BasicSession<Stream>::drainUntilClosed() {
  socket().async_read_some(scratch(), [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
    if (!ec) return self->drainUntilClosed();
    self->closeSocket();
  });
}

template <class Stream>
void BasicSession<Stream>::closeSocket() {
  // A watching read still out ends with operation_aborted, and lets go of the work.
  enter(State::kClosed);
  beast::error_code ignored;
  deadline_.cancel();
  socket().close(ignored);
}

template class BasicSession<IoThreads::Socket>;
#ifdef VARNEL_HAVE_TLS
template class BasicSession<TlsStream>;
#endif

}  // namespace varnel
