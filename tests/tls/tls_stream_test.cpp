#include "tls/tls_stream.h"

#include <gtest/gtest.h>

#if defined(VARNEL_HAVE_TLS) && !defined(_WIN32)

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace varnel {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A socket's number is free once it is closed, and the next socket opened
// anywhere in the process takes it. With two I/O threads, one may close a
// connection (its time ran out, or a budget shed it) while the other sees
// its socket readable: the step that wait was for then comes after the
// close, and must not read the number again, for it may be another
// connection's by then (its bytes would be lost) or a blocking socket such
// as the database's (the I/O thread would stop).
TEST(TlsStream, AStepDueWhenTheSocketClosedDoesNotReadItsNumberAgain) {
  asio::io_context io;
  asio::ssl::context context(asio::ssl::context::tls_server);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  IoThreads::Socket accepted(io.get_executor());
  acceptor.accept(accepted);
  TlsStream stream(std::move(accepted), context);
  const int number = static_cast<int>(stream.next_layer().native_handle());
  int other[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
  const std::string theirs(200, 'o');
  ASSERT_EQ(::write(other[1], theirs.data(), theirs.size()), static_cast<ssize_t>(theirs.size()));

  // The start of a hello: the stream reads it and waits for the socket.
  asio::write(client, asio::buffer(std::string("\x16\x03\x01", 3)));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::atomic<bool> ended{false};
  boost::system::error_code endedWith;
  // Two threads run the context, and the stream's steps take turns with
  // the close through a strand, as two handlers of one connection would.
  auto turns = asio::make_strand(io);
  stream.async_handshake(asio::bind_executor(turns, [&](boost::system::error_code ec, std::size_t) {
    endedWith = ec;
    ended = true;
  }));
  // The connection's turn is taken by its close while the rest of the
  // hello comes and the other thread sees it.
  asio::post(turns, [&] {
    asio::write(client, asio::buffer(std::string("\x00\x40", 2) + std::string(64, 'h')));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    boost::system::error_code ignored;
    stream.next_layer().close(ignored);
    ASSERT_EQ(::dup2(other[0], number), number);
    ::fcntl(number, F_SETFL, ::fcntl(number, F_GETFL) | O_NONBLOCK);  // were it read, no hang
  });
  std::thread second([&] { io.run_for(std::chrono::seconds(2)); });
  io.run_for(std::chrono::seconds(2));
  second.join();

  ASSERT_TRUE(ended) << "the handshake never ended";
  EXPECT_TRUE(endedWith) << "a closed stream's handshake ended well";
  char left[512];
  EXPECT_EQ(::recv(number, left, sizeof left, MSG_DONTWAIT), static_cast<ssize_t>(theirs.size()))
      << "the other socket's bytes were read";
  ::close(number);
  ::close(other[0]);
  ::close(other[1]);
}

}  // namespace
}  // namespace varnel

#endif
