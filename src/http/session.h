// One HTTP connection: reads requests one after another, routes each, and
// writes the answers in order. All its work runs on the one I/O thread that
// owns the connection, so it needs no strand; blocking handlers run on the
// worker pool and post their answer back to that thread.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "http/server_context.h"

namespace varnel {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(boost::asio::ip::tcp::socket&& socket, std::shared_ptr<const ServerContext> context);

  void run();

 private:
  void readHeader();
  void onHeader(boost::beast::error_code ec);
  void readBody();
  void onBody(boost::beast::error_code ec);
  // Dispatches the request; an answer that does not come at once is
  // waited for while the connection is watched, so that a client that goes
  // away lets go of the work at once. Bytes the client sends meanwhile (a
  // pipelined request) are kept for later.
  void runHandler();
  void watchWhileWaiting();
  void onWatched(boost::beast::error_code ec, std::size_t bytes);
  void onLaterAnswer(Response response);
  // Sends an answer before the body is read; the connection closes after it
  // when a body was still to come.
  void answerEarly(Response response);
  void send(Response response, bool closeAfter);
  void writeSome();
  void onWrite(boost::beast::error_code ec);
  void answerReadError(boost::beast::error_code ec);
  // Marks the current request as answered (or abandoned).
  void finishRequest();
  // Stops sending, reads what the peer still sends for a moment so that the
  // answer is not lost to a reset, then closes.
  void closeGracefully();
  void drainUntilClosed();

  // Reading a request has a deadline, and so has each step of writing an
  // answer; running a handler has none. One timer per connection, armed
  // lazily: a new request or a written piece only moves the deadline, and
  // the timer, when it fires early, sleeps again until the deadline.
  void setDeadline(std::chrono::steady_clock::duration timeout);
  void clearDeadline() { deadline_ = std::chrono::steady_clock::time_point::max(); }
  void onIdleTimer();
  void closeSocket();

  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer idleTimer_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  bool timerArmed_ = false;
  boost::beast::flat_buffer buffer_;
  std::shared_ptr<const ServerContext> context_;
  std::string peer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  Request request_;
  const Route* route_ = nullptr;
  unsigned version_ = 11;
  bool keepAlive_ = false;
  bool requestIsHead_ = false;
  bool counted_ = false;  // the current request counts as in flight
  // The answer being written: the head, and the body as a view of either
  // the answer's own text or a shared entity.
  std::string statusAndHeaders_;
  std::string responseBody_;
  std::shared_ptr<const SharedEntity> sharedEntity_;
  boost::asio::const_buffer body_;
  std::size_t written_ = 0;  // bytes of head and body written so far
  bool keepAliveAfterWrite_ = false;
  char drain_[512];
  // While an answer comes later: whether it is still awaited, the watching
  // read is pending, an answer that came during that read, and what lets
  // go of the work.
  bool awaitingLater_ = false;
  std::optional<Response> immediateAnswer_;  // given during dispatch
  bool watching_ = false;
  std::optional<Response> laterAnswer_;
  Abandon abandon_;
};

}  // namespace varnel
