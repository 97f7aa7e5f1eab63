// Opens N keep-alive connections to 127.0.0.1:PORT, makes one request on
// each, and holds them open until it is killed. Prints "holding N" once
// all are open. For measuring what idle connections cost the server; with
// --no-read, what clients cost that ask and then never read the answer;
// with --tls CA, the same over TLS, trusting the CA's certificates; with
// --unfinished-body, what clients cost that send all but the last byte of a
// 1 MiB body and wait; with --unfinished-head, those that send 60 KiB of a
// head that never ends.
//   hold_connections PORT N [--no-read | --tls CA | --unfinished-body | --unfinished-head]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  const bool noRead = argc == 4 && std::strcmp(argv[3], "--no-read") == 0;
  const bool unfinishedBody = argc == 4 && std::strcmp(argv[3], "--unfinished-body") == 0;
  const bool unfinishedHead = argc == 4 && std::strcmp(argv[3], "--unfinished-head") == 0;
  const bool tls = argc == 5 && std::strcmp(argv[3], "--tls") == 0;
  if (argc < 3 || argc > 5 || (argc == 4 && !noRead && !unfinishedBody && !unfinishedHead) || (argc == 5 && !tls)) {
    std::fprintf(stderr, "usage: hold_connections PORT N [--no-read | --tls CA | --unfinished-body | --unfinished-head]\n");
    return 2;
  }
  const bool read = !noRead && !unfinishedBody && !unfinishedHead;
  SSL_CTX* context = nullptr;
  if (tls) {
    context = SSL_CTX_new(TLS_client_method());
    if (SSL_CTX_load_verify_locations(context, argv[4], nullptr) != 1) return 1;
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  }
  std::vector<SSL*> streams;
  const int port = std::atoi(argv[1]);
  const int count = std::atoi(argv[2]);
  constexpr std::size_t kBody = 1024 * 1024;
  const std::string request =
      unfinishedBody   ? "PUT /traefik HTTP/1.1\r\nHost: bench\r\nContent-Length: " + std::to_string(kBody) +
                             "\r\n\r\n" + std::string(kBody - 1, 'b')
      : unfinishedHead ? "GET /traefik HTTP/1.1\r\nHost: bench\r\nX-Pad: " + std::string(60 * 1024, 'h')
                       : "GET /traefik HTTP/1.1\r\nHost: bench\r\n\r\n";
  std::vector<int> sockets;
  char buffer[65536];
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (noRead) {
      // A small window, so that the answer stalls in the server, not in our buffers.
      const int small = 4096;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    // As real clients do: the request does not wait for the handshake's last ACK.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<unsigned short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      std::fprintf(stderr, "connection %d failed: %s\n", i, std::strerror(errno));
      return 1;
    }
    SSL* stream = nullptr;
    if (tls) {
      stream = SSL_new(context);
      SSL_set_fd(stream, fd);
      if (SSL_connect(stream) != 1 || SSL_write(stream, request.data(), static_cast<int>(request.size())) <= 0) {
        std::fprintf(stderr, "connection %d: TLS failed\n", i);
        return 1;
      }
      streams.push_back(stream);
    } else if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
      return 1;
    }
    // Read the answer's head and enough of the body to empty the socket.
    std::string got;
    while (read && got.find("\r\n\r\n") == std::string::npos) {
      const auto n = stream ? SSL_read(stream, buffer, sizeof buffer) : ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return 1;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    sockets.push_back(fd);
  }
  std::printf("holding %d\n", count);
  std::fflush(stdout);
  for (;;) ::pause();
}
