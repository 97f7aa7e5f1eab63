// A TLS connection before its session, as Boost.Beast's detect_session
// comes before its sessions: it looks at the first byte, does the
// handshake, and hands the stream, its handshake done, to a session. A
// client whose first bytes are plain HTTP is told to use https, and the
// connection closes once it has read that (within bounds::kDrainTime).
//
// The handshake and the first request share the request's time limit: the
// session is told when the connection began. From its first byte to its
// end, the handshake counts bounds::kHandshakeBytes (what OpenSSL holds
// for it) against the server's UnfinishedRequestBudget, which may close it.
//
// All its work runs on the connection's I/O thread, one handler at a time.
#pragma once

#ifdef VARNEL_HAVE_TLS

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "limits/unfinished_request_budget.h"
#include "net/io_threads.h"
#include "server/server_context.h"
#include "tls/tls_stream.h"

namespace varnel {

class TlsHandshake : public std::enable_shared_from_this<TlsHandshake> {
 public:
  // `tls` is the context the stream is made with; it outlives the stream.
  TlsHandshake(IoThreads::Socket&& socket, std::shared_ptr<boost::asio::ssl::context> tls,
               std::shared_ptr<const ServerContext> context, OpenConnection connection);

  void run();

 private:
  void waitForFirstByte();
  void onFirstByte(boost::system::error_code ec);
  void onHandshake(boost::system::error_code ec);
  void refusePlainHttp();
  void drainUntilClosed();
  void closeAt(IoClock::time_point deadline);
  void close();
  IoThreads::Socket& socket() { return stream_.next_layer(); }

  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::shared_ptr<const ServerContext> context_;
  OpenConnection connection_;  // handed on to the session
  const std::string peer_;
  const IoClock::time_point began_;
  TlsStream stream_;
  IoThreads::Timer timer_;
  UnfinishedRequestHold hold_;
  std::uint64_t trustedAtGeneration_ = 0;
  std::unique_ptr<char[]> scratch_;  // what a refused client still sends
};

}  // namespace varnel

#endif  // VARNEL_HAVE_TLS
