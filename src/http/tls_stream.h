// A TLS stream over a TCP socket that lets OpenSSL read and write the
// socket itself, without blocking, and waits for the socket through Asio.
// Unlike asio::ssl::stream it keeps no buffers of its own (that one holds
// two of 17 KiB per connection): an idle connection costs OpenSSL's state
// alone, whose record buffers are let go while idle. So an unkeyed client
// that holds connections open, or never finishes a handshake, costs little.
//
// The server side only. Its operations are Asio's stream operations (an
// AsyncReadStream and AsyncWriteStream, for Beast's reads and Asio's
// writes), with a handshake and a shutdown. One operation at a time, on
// the socket's executor. cancel() ends the pending one with
// operation_aborted, also when its wait for the socket has ended and its
// next step is still to run; the stream stays usable.
// OpenSSL writes to the socket without MSG_NOSIGNAL: the process must
// ignore SIGPIPE (platform::ignoreBrokenPipes, as the start sequence does).
#pragma once

#ifdef VARNEL_HAVE_TLS

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <utility>

#include "http/tls_allocator.h"

namespace varnel {

class TlsStream {
 public:
  using next_layer_type = boost::asio::ip::tcp::socket;
  using executor_type = next_layer_type::executor_type;

  // The socket is handed to OpenSSL as it is; `context` must outlive the stream.
  TlsStream(next_layer_type&& socket, boost::asio::ssl::context& context)
      : socket_(std::move(socket)), ssl_(SSL_new(context.native_handle())) {
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
    if (ssl_) {
      SSL_set_fd(ssl_, static_cast<int>(socket_.native_handle()));
      SSL_set_accept_state(ssl_);
    }
  }
  ~TlsStream() {
    if (ssl_) SSL_free(ssl_);
  }
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }

  void cancel() {
    cancelled_ = true;
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  }
  next_layer_type& next_layer() { return socket_; }

  template <class Token>
  auto async_handshake(Token&& token) {
    return run(
        [](SSL* ssl, std::size_t&) { return SSL_do_handshake(ssl); }, std::forward<Token>(token));
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    const auto buffer = firstOf<boost::asio::mutable_buffer>(buffers);
    return run(
        [buffer](SSL* ssl, std::size_t& done) {
          if (buffer.size() == 0) return 1;
          return SSL_read_ex(ssl, buffer.data(), buffer.size(), &done);
        },
        std::forward<Token>(token));
  }

  // Writes what fits one record (16 KiB) of the sequence in one go, so that
  // an answer's head and the start of its body share a record and a
  // system call; a larger first buffer is written as it is.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    auto buffer = firstOf<boost::asio::const_buffer>(buffers);
    if (buffer.size() < kRecordSize && boost::asio::buffer_size(buffers) > buffer.size()) {
      if (!gathered_) gathered_.reset(static_cast<char*>(takeRecordBlock()));
      if (gathered_) {
        const std::size_t size = boost::asio::buffer_copy(boost::asio::buffer(gathered_.get(), kRecordSize), buffers);
        buffer = boost::asio::const_buffer(gathered_.get(), size);
      }
    }
    return run(
        [buffer](SSL* ssl, std::size_t& done) {
          if (buffer.size() == 0) return 1;
          return SSL_write_ex(ssl, buffer.data(), buffer.size(), &done);
        },
        std::forward<Token>(token));
  }

  // Sends close_notify and waits for the peer's.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return run(
        [](SSL* ssl, std::size_t&) {
          const int sent = SSL_shutdown(ssl);
          // 0: ours is sent; the peer's is still to come.
          return sent == 0 ? SSL_shutdown(ssl) : sent;
        },
        std::forward<Token>(token));
  }

 private:
  template <class Buffer, class Buffers>
  static Buffer firstOf(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const Buffer buffer(*it);
      if (buffer.size() > 0) return buffer;
    }
    return Buffer();
  }

  // Calls `step` until it succeeds or fails, waiting for the socket between
  // calls; completes with (error, bytes).
  template <class Step, class Token>
  auto run(Step step, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [this, step, resumed = false](auto& self, boost::system::error_code ec = {}) mutable {
          // A cancel() that came while the finished wait's step was queued
          // would otherwise find nothing to cancel.
          if (!resumed) {
            resumed = true;
            cancelled_ = false;
          } else if (!ec && cancelled_) {
            ec = boost::asio::error::operation_aborted;
          }
          if (ec) return finish(self, ec, 0);
          if (!ssl_) return finish(self, boost::asio::error::no_memory, 0);
          ERR_clear_error();
          errno = 0;
          std::size_t done = 0;
          const int result = step(ssl_, done);
          if (result > 0) return finish(self, {}, done);
          switch (SSL_get_error(ssl_, result)) {
            case SSL_ERROR_WANT_READ:
              return socket_.async_wait(next_layer_type::wait_read, std::move(self));
            case SSL_ERROR_WANT_WRITE:
              return socket_.async_wait(next_layer_type::wait_write, std::move(self));
            case SSL_ERROR_ZERO_RETURN:
              return finish(self, boost::asio::error::eof, 0);
            case SSL_ERROR_SYSCALL: {
              const unsigned long queued = ERR_get_error();
              if (queued != 0) return finish(self, {static_cast<int>(queued), boost::asio::error::get_ssl_category()}, 0);
              if (errno != 0) return finish(self, {errno, boost::system::system_category()}, 0);
              return finish(self, boost::asio::ssl::error::stream_truncated, 0);
            }
            default:
              return finish(self, {static_cast<int>(ERR_get_error()), boost::asio::error::get_ssl_category()}, 0);
          }
        },
        token, socket_);
  }

  // An idle connection keeps no gathered bytes.
  template <class Self>
  void finish(Self& self, boost::system::error_code ec, std::size_t done) {
    gathered_.reset();
    self.complete(ec, done);
  }

  struct GiveBack {
    void operator()(char* block) const { giveRecordBlock(block); }
  };

  static constexpr std::size_t kRecordSize = 16 * 1024;
  static_assert(kRecordSize <= kRecordBlockBytes);

  next_layer_type socket_;
  SSL* ssl_;
  bool cancelled_ = false;
  // A write's pieces, while it runs, in a block that goes back to the
  // thread's spare ones: taking 16 KiB from a fragmented heap for each
  // answer cost more than the write.
  std::unique_ptr<char, GiveBack> gathered_;
};

}  // namespace varnel

#endif  // VARNEL_HAVE_TLS
