// A TLS stream over a TCP socket that lets OpenSSL read the socket itself,
// without blocking, and waits for the socket through Asio. What OpenSSL
// writes is gathered and sent by the stream, so that the records of one
// answer (or of one handshake flight) leave in one system call.
// Unlike asio::ssl::stream it keeps no buffers while idle (that one holds
// two of 17 KiB per connection): an idle connection costs OpenSSL's state
// alone, whose record buffers are let go while idle. So an unkeyed client
// that holds connections open costs little. A handshake in progress holds
// more (a record buffer and the handshake's own); the session counts it
// against the budget for unfinished requests.
//
// The server side only. Its operations are Asio's stream operations (an
// AsyncReadStream and AsyncWriteStream, for Beast's reads and Asio's
// writes), with a handshake and a shutdown. One operation at a time, on
// the socket's executor. cancel() ends the pending one with
// operation_aborted, also when its wait for the socket has ended and its
// next step is still to run; the stream stays usable. Closing the socket
// (next_layer().close(), on the executor) ends it with bad_descriptor
// then, and every later one at once.
// The stream's sends go through Asio, which never raises SIGPIPE.
#pragma once

#ifdef VARNEL_HAVE_TLS

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>

#include "net/io_threads.h"
#include "tls/tls_allocator.h"

namespace varnel {

class TlsStream {
 public:
  using next_layer_type = IoThreads::Socket;
  using executor_type = next_layer_type::executor_type;

  // OpenSSL reads the socket itself; `context` must outlive the stream.
  TlsStream(next_layer_type&& socket, boost::asio::ssl::context& context)
      : socket_(std::move(socket)), ssl_(SSL_new(context.native_handle())) {
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
    BIO* out = ssl_ && outMethod() ? BIO_new(outMethod()) : nullptr;
    if (out == nullptr || SSL_set_rfd(ssl_, static_cast<int>(socket_.native_handle())) != 1) {
      if (out) BIO_free(out);
      if (ssl_) SSL_free(ssl_);
      ssl_ = nullptr;  // every operation then fails with no_memory
      return;
    }
    BIO_set_data(out, this);
    BIO_set_init(out, 1);
    SSL_set0_wbio(ssl_, out);
    BIO* in = SSL_get_rbio(ssl_);
    BIO_set_callback_arg(in, reinterpret_cast<char*>(this));
    BIO_set_callback_ex(in, &TlsStream::onSocketRead);
    SSL_set_accept_state(ssl_);
  }
  ~TlsStream() {
    if (ssl_) SSL_free(ssl_);
  }
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;
  // Between operations only (one in progress holds the stream's address):
  // the handshake's owner hands the stream on to the session this way.
  TlsStream(TlsStream&& other) noexcept
      : socket_(std::move(other.socket_)),
        ssl_(std::exchange(other.ssl_, nullptr)),
        gathered_(std::move(other.gathered_)),
        out_{std::move(other.out_[0]), std::move(other.out_[1])},
        outUsed_(std::exchange(other.outUsed_, 0)),
        outSent_(std::exchange(other.outSent_, 0)),
        recordRead_(std::exchange(other.recordRead_, 0)),
        recordLength_(std::exchange(other.recordLength_, 0)) {
    if (ssl_) {
      // OpenSSL's BIOs call back into the stream by its address.
      BIO_set_data(SSL_get_wbio(ssl_), this);
      BIO_set_callback_arg(SSL_get_rbio(ssl_), reinterpret_cast<char*>(this));
    }
  }
  TlsStream& operator=(TlsStream&&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }

  void cancel() {
    cancelled_ = true;
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  }
  next_layer_type& next_layer() { return socket_; }
  SSL* native_handle() { return ssl_; }

  // Whether OpenSSL holds a record that has not all come: it keeps a record
  // buffer (kRecordBlockBytes) for it until the rest comes, however long
  // the peer waits.
  bool holdsPartialRecord() const { return recordRead_ > 0; }
  // `call(context)` runs, on the stream's executor, whenever
  // holdsPartialRecord() changes while an operation runs.
  void whenPartialRecordChanges(void (*call)(void*), void* context) {
    partialRecordChanged_ = call;
    partialRecordContext_ = context;
  }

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

  // Writes as many records of the sequence as the stream's send buffer
  // holds (two full ones), and sends them in one go. The first record
  // gathers the sequence's first pieces, so that an answer's head and the
  // start of its body share a record.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    // The first record holds the sequence's first first.size() bytes.
    auto first = firstOf<boost::asio::const_buffer>(buffers);
    if (first.size() < kRecordSize && boost::asio::buffer_size(buffers) > first.size()) {
      if (!gathered_) gathered_.reset(static_cast<char*>(takeRecordBlock()));
      if (gathered_) {
        const std::size_t size = boost::asio::buffer_copy(boost::asio::buffer(gathered_.get(), kRecordSize), buffers);
        first = boost::asio::const_buffer(gathered_.get(), size);
      }
    }
    first = boost::asio::buffer(first, kRecordSize);
    return run(
        [this, first, buffers](SSL* ssl, std::size_t& done) {
          if (first.size() == 0) return 1;
          const int result = SSL_write_ex(ssl, first.data(), first.size(), &done);
          if (result <= 0) return result;
          // More records while a whole one still fits; the first is in.
          std::size_t offset = 0;
          for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
            boost::asio::const_buffer piece(*it);
            const std::size_t before = offset;
            offset += piece.size();
            if (offset <= first.size()) continue;
            if (before < first.size()) piece += first.size() - before;
            while (piece.size() > 0 && outRoom() >= kRecordSize + kRecordOverhead) {
              std::size_t more = 0;
              if (SSL_write_ex(ssl, piece.data(), std::min(piece.size(), kRecordSize), &more) <= 0) return 1;
              done += more;
              piece += more;
            }
            if (piece.size() > 0) break;
          }
          return 1;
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

  // Calls `step` until it succeeds or fails, sending what OpenSSL wrote
  // after each call and waiting for the socket between calls; completes
  // with (error, bytes) once all that was written has been sent.
  template <class Step, class Token>
  auto run(Step step, Token&& token) {
    enum class Next { kStep, kWaitRead, kFinish };
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [this, step, resumed = false, next = Next::kStep, ending = boost::system::error_code(),
         done = std::size_t(0)](auto& self, boost::system::error_code ec = {}) mutable {
          // A cancel() that came while the finished wait's step was queued
          // would otherwise find nothing to cancel.
          if (!resumed) {
            resumed = true;
            cancelled_ = false;
          } else if (!ec && cancelled_) {
            ec = boost::asio::error::operation_aborted;
          }
          // OpenSSL reads the socket by its number, which is another
          // socket's once this one is closed: a wait that ended just as
          // the connection was closed must not lead to a read.
          if (!ec && !socket_.is_open()) ec = boost::asio::error::bad_descriptor;
          if (ec) return finish(self, ec, 0);
          if (!ssl_) return finish(self, boost::asio::error::no_memory, 0);
          for (;;) {
            if (outPending() > 0) {
              boost::system::error_code sendError;
              sendOut(sendError);
              if (sendError == boost::asio::error::would_block || sendError == boost::asio::error::try_again) {
                return socket_.async_wait(next_layer_type::wait_write, std::move(self));
              }
              // An alert that cannot go out does not hide the failure it tells of.
              if (sendError) return finish(self, ending ? ending : sendError, 0);
            }
            switch (next) {
              case Next::kFinish:
                return finish(self, ending, ending ? 0 : done);
              case Next::kWaitRead:
                next = Next::kStep;
                return socket_.async_wait(next_layer_type::wait_read, std::move(self));
              case Next::kStep:
                break;
            }
            ERR_clear_error();
            errno = 0;
            done = 0;
            const bool partialBefore = holdsPartialRecord();
            const int result = step(ssl_, done);
            if (holdsPartialRecord() != partialBefore && partialRecordChanged_) {
              partialRecordChanged_(partialRecordContext_);
            }
            next = Next::kFinish;
            if (result > 0) continue;
            switch (SSL_get_error(ssl_, result)) {
              case SSL_ERROR_WANT_READ:
                next = Next::kWaitRead;
                break;
              case SSL_ERROR_WANT_WRITE:
                // The send buffer was full: it goes out, then the step again.
                if (outPending() > 0) next = Next::kStep;
                else ending = boost::asio::error::no_memory;
                break;
              case SSL_ERROR_ZERO_RETURN:
                ending = boost::asio::error::eof;
                break;
              case SSL_ERROR_SYSCALL: {
                const unsigned long queued = ERR_get_error();
                if (queued != 0) ending = {static_cast<int>(queued), boost::asio::error::get_ssl_category()};
                else if (errno != 0) ending = {errno, boost::system::system_category()};
                else ending = boost::asio::ssl::error::stream_truncated;
                break;
              }
              default:
                ending = {static_cast<int>(ERR_get_error()), boost::asio::error::get_ssl_category()};
                break;
            }
          }
        },
        token, socket_);
  }

  // An idle connection keeps no gathered bytes and no send buffer. What a
  // cancelled operation left unsent stays for the next one to send first:
  // OpenSSL has moved on past it (a key update, say).
  template <class Self>
  void finish(Self& self, boost::system::error_code ec, std::size_t done) {
    gathered_.reset();
    if (ec != boost::asio::error::operation_aborted) dropOut();
    self.complete(ec, done);
  }

  // --- What OpenSSL reads: the records' framing, followed byte by byte ---

  // OpenSSL reads a record's header, then its body, and no more (no read
  // ahead): the bytes it has read of the current record are the bytes read
  // since the last record's end.
  static long onSocketRead(BIO* bio, int operation, const char* data, std::size_t, int, long, int result,
                           std::size_t* processed) {
    if (operation != (BIO_CB_READ | BIO_CB_RETURN) || result <= 0 || processed == nullptr) return result;
    auto* stream = reinterpret_cast<TlsStream*>(BIO_get_callback_arg(bio));
    stream->followRecords(reinterpret_cast<const unsigned char*>(data), *processed);
    return result;
  }

  void followRecords(const unsigned char* data, std::size_t size) {
    while (size > 0) {
      if (recordRead_ < kRecordHeaderBytes) {
        // The length is the header's last two bytes.
        if (recordRead_ == 3) recordLength_ = std::size_t{*data} << 8;
        if (recordRead_ == 4) recordLength_ |= *data;
        ++recordRead_;
        ++data;
        --size;
      } else {
        const std::size_t taken = std::min(size, kRecordHeaderBytes + recordLength_ - recordRead_);
        recordRead_ += taken;
        data += taken;
        size -= taken;
      }
      if (recordRead_ == kRecordHeaderBytes + recordLength_ && recordRead_ >= kRecordHeaderBytes) {
        recordRead_ = 0;
        recordLength_ = 0;
      }
    }
  }

  // --- The send buffer: what OpenSSL writes, until the stream sends it ---

  static constexpr std::size_t kOutBytes = 2 * kRecordBlockBytes;

  std::size_t outPending() const { return outUsed_ - outSent_; }
  std::size_t outRoom() const { return kOutBytes - outUsed_; }

  void dropOut() {
    out_[0].reset();
    out_[1].reset();
    outUsed_ = outSent_ = 0;
  }

  // Sends what is pending, until all is sent or the socket takes no more
  // (would_block in `ec`); the blocks go back once all is sent.
  void sendOut(boost::system::error_code& ec) {
    while (outPending() > 0) {
      std::array<boost::asio::const_buffer, 2> pending{};  // the second may stay empty
      std::size_t count = 0;
      for (std::size_t index = outSent_ / kRecordBlockBytes; index * kRecordBlockBytes < outUsed_; ++index) {
        const std::size_t from = std::max(outSent_, index * kRecordBlockBytes);
        const std::size_t to = std::min(outUsed_, (index + 1) * kRecordBlockBytes);
        pending[count++] = boost::asio::const_buffer(out_[index].get() + from % kRecordBlockBytes, to - from);
      }
      const std::size_t sent = socket_.write_some(pending, ec);
      if (ec) return;
      outSent_ += sent;
    }
    dropOut();
  }

  // OpenSSL's write side: takes what fits in the send buffer.
  static int writeOut(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
    auto* stream = static_cast<TlsStream*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    std::size_t copied = 0;
    while (copied < size && stream->outUsed_ < kOutBytes) {
      auto& block = stream->out_[stream->outUsed_ / kRecordBlockBytes];
      if (!block) block.reset(static_cast<char*>(takeRecordBlock()));
      if (!block) break;
      const std::size_t offset = stream->outUsed_ % kRecordBlockBytes;
      const std::size_t count = std::min(size - copied, kRecordBlockBytes - offset);
      std::memcpy(block.get() + offset, data + copied, count);
      copied += count;
      stream->outUsed_ += count;
    }
    *written = copied;
    if (copied > 0) return 1;
    BIO_set_retry_write(bio);
    return 0;
  }

  static long controlOut(BIO* bio, int command, long, void*) {
    switch (command) {
      case BIO_CTRL_FLUSH:
        return 1;  // the stream sends after each call into OpenSSL
      case BIO_CTRL_WPENDING:
        return static_cast<long>(static_cast<TlsStream*>(BIO_get_data(bio))->outPending());
      default:
        return 0;
    }
  }

  static BIO_METHOD* outMethod() {
    static BIO_METHOD* const method = [] {
      BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "varnel send buffer");
      if (made != nullptr) {
        BIO_meth_set_write_ex(made, &TlsStream::writeOut);
        BIO_meth_set_ctrl(made, &TlsStream::controlOut);
      }
      return made;
    }();
    return method;
  }

  struct GiveBack {
    void operator()(char* block) const { giveRecordBlock(block); }
  };

  static constexpr std::size_t kRecordHeaderBytes = 5;
  static constexpr std::size_t kRecordSize = 16 * 1024;
  // A record's header, nonce and tag, with room to spare.
  static constexpr std::size_t kRecordOverhead = 64;
  static_assert(kRecordSize <= kRecordBlockBytes);

  next_layer_type socket_;
  SSL* ssl_;
  bool cancelled_ = false;
  // A write's pieces, while it runs, in a block that goes back to the
  // thread's spare ones: taking 16 KiB from a fragmented heap for each
  // answer cost more than the write.
  std::unique_ptr<char, GiveBack> gathered_;
  // What OpenSSL wrote and the stream has still to send: two blocks, so
  // two whole records go out in one system call.
  std::unique_ptr<char, GiveBack> out_[2];
  std::size_t outUsed_ = 0;
  std::size_t outSent_ = 0;
  // Of the record OpenSSL is reading: its bytes read so far, header
  // included, and its body's length once the header is in.
  std::size_t recordRead_ = 0;
  std::size_t recordLength_ = 0;
  void (*partialRecordChanged_)(void*) = nullptr;
  void* partialRecordContext_ = nullptr;
};

}  // namespace varnel

#endif  // VARNEL_HAVE_TLS
