// One HTTP connection: reads requests one after another, routes each, and
// writes the answers in order. All its work runs on the I/O thread it was
// given (see IoThreads), one handler at a time; handlers that answer later
// (from the document's thread, the reloader's or the writers') have their
// answer brought back to that thread.
//
// Its states, in the order a request passes through them:
//
//   kReading  the head, then the body     deadline: the whole request (and,
//                                         where set, the idle wait before it)
//   kRunning  the handler is dispatched   none
//   kWaiting  for an answer that comes    none; the client is watched, and
//             later                       one that leaves lets go of the work
//   kWriting  the answer, piece by piece  deadline: each piece
//   kClosing  draining after the answer   a short one
//   kClosed
//
// In kWriting, a plain connection sends a body that has a kernel copy (see
// SharedEntity) from there, its head ahead of it.
//
// A request buffer that grows past its first KiB (a request that comes in
// pieces, or one sent while an answer is awaited), and over TLS a record
// that has not all come, are counted against the server's
// UnfinishedRequestBudget until they are over; past the budget the
// connection may be closed in any state.
//
// After kWriting comes kReading again on a kept-alive connection. A TLS
// connection comes to its session with its handshake done (see
// TlsHandshake); its first request's deadline counts from when the
// connection began. Deadlines read the I/O clock (net/io_clock.h), which
// tests hold and move to try each limit at its edge.
//
// What a state holds is held by objects that let go of it when they go:
// the count of a request in flight, the budget's share of the request
// buffer, and the pin of an answer's entity. The answer being written, and
// the deadline with its timer, are objects of their own (OutgoingAnswer,
// ConnectionDeadline).
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>

#include "http/request_body.h"
#include "limits/pinned_answers.h"
#include "limits/unfinished_request_budget.h"
#include "net/io_threads.h"
#include "server/connection_deadline.h"
#include "server/outgoing_answer.h"
#include "server/server_context.h"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace varnel {

// The TLS files whose client CAs have not checked a connection's peer.
inline constexpr std::uint64_t kPeerNeverChecked = UINT64_MAX;

// What a TLS connection's handshake hands on to its session.
struct TlsStart {
  std::shared_ptr<boost::asio::ssl::context> tls;  // the stream was made with it
  // The first request's deadline counts from here.
  IoClock::time_point began = IoClock::now();
  // The files whose client CAs checked the peer in the handshake.
  std::uint64_t trustedAtGeneration = kPeerNeverChecked;
};

// `Stream` is the socket itself, or a TLS stream over it.
template <class Stream>
class BasicSession : public std::enable_shared_from_this<BasicSession<Stream>> {
 public:
  // A TLS stream comes with its handshake done, and `start` says how.
  BasicSession(Stream&& stream, std::shared_ptr<const ServerContext> context, OpenConnection connection,
               TlsStart start = {});
  ~BasicSession();

  void run();

 private:
  enum class State { kReading, kRunning, kWaiting, kWriting, kClosing, kClosed };
  static constexpr bool kTls = !std::is_same_v<Stream, IoThreads::Socket>;
  using Duration = IoClock::duration;
  using TimePoint = IoClock::time_point;

  // Every state change goes through here, and so does every deadline, which
  // counts from `since`.
  void enter(State next, TimePoint since = IoClock::now());
  Duration limitOf(State state) const;

  // kReading
  void readHeader(TimePoint since = IoClock::now());
  bool peerStillTrusted();
  void onHeader(boost::beast::error_code ec);
  void readBody();
  void onBody(boost::beast::error_code ec);
  // Reads until the head, or the body after it, is whole.
  void readRequest();
  void onRequestRead(boost::beast::error_code ec);
  // Tells the budget how much the request buffer and a record hold now.
  void countBuffer();
  void answerReadError(boost::beast::error_code ec);
  // Sends an answer before the body is read; the connection closes after it
  // when a body was still to come.
  void answerEarly(Response response);

  // kRunning and kWaiting
  void runHandler();
  // Reads while the answer is awaited: a client that closes is seen at once.
  // Bytes that fit the buffer (a pipelined request) are kept; past it they
  // are dropped, and the connection closes after the answer.
  void watchClient();
  void onWatched(boost::beast::error_code ec, std::size_t bytes, bool kept);
  // An answer from the handler, on this connection's thread.
  void onAnswer(Response response);
  bool onOwnThread();

  // kWriting
  void send(Response response, bool closeAfter);
  void writeSome();
  // What is left of the head, then the body's next piece from its kernel copy.
  void sendFromKernelCopy();
  // Counts the answer against the budget of answers held for slow readers,
  // once; an answer whose first send from its kernel copy takes it whole
  // is never held, and is not counted.
  void pinAnswer();
  void onWritten(boost::beast::error_code ec);
  void releaseAnswer();

  // kClosing and kClosed
  // Stops sending, reads what the peer still sends for a moment so that the
  // answer is not lost to a reset, then closes.
  void closeGracefully();
  void drainUntilClosed();
  void closeSocket();
  IoThreads::Socket& socket();
  // Marks the current request as answered (or abandoned).
  void finishRequest();

  // What the deadline's timer calls: closes the connection once the
  // deadline has passed. It holds the session weakly, so that a connection
  // that goes is not kept by its timer.
  struct OnDeadline {
    std::weak_ptr<BasicSession> session;
    void operator()(boost::beast::error_code ec) const;
  };

  std::shared_ptr<boost::asio::ssl::context> tls_;  // outlives the stream made with it
  std::shared_ptr<const ServerContext> context_;
  OpenConnection connection_;  // counted while the session lives
  const TimePoint began_;
  Stream stream_;
  const std::string peer_;
  State state_ = State::kReading;

  ConnectionDeadline<IoThreads::Timer> deadline_;

  // The request being read or served.
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<RequestBody>> parser_;
  Request request_;
  const Route* route_ = nullptr;
  unsigned version_ = 11;
  bool keepAlive_ = false;
  bool requestIsHead_ = false;
  std::optional<InFlightRequest> inFlight_;  // from its head to its answer
  bool readingBody_ = false;
  // With an idle time set, until a byte of the request has come.
  bool waitingForFirstByte_ = false;
  std::uint64_t trustedAtGeneration_;  // the TLS files whose client CAs last checked the peer
  UnfinishedRequestHold bufferHold_;

  // kRunning, kWaiting: the answer, once given; what lets go of the work.
  std::optional<Response> pending_;
  Abandon abandon_;
  bool overflowed_ = false;  // the client sent more than the buffer holds meanwhile

  // kWriting: the answer and how much of it is out.
  OutgoingAnswer answer_;

  // Bytes read only to be dropped: made on first use, since most
  // connections never drop a byte and an idle one should cost little.
  static constexpr std::size_t kScratchBytes = 4096;
  boost::asio::mutable_buffer scratch() {
    if (!scratch_) scratch_ = std::make_unique<char[]>(kScratchBytes);
    return {scratch_.get(), kScratchBytes};
  }
  std::unique_ptr<char[]> scratch_;
};

using Session = BasicSession<IoThreads::Socket>;

}  // namespace varnel
