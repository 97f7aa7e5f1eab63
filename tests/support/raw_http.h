// Raw HTTP over a loopback socket, for tests where the exact bytes matter.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct ssl_st;  // OpenSSL's SSL

namespace varnel::testing {

struct RawResponse {
  std::string head;  // status line and headers, up to the blank line
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  int status() const;
  std::optional<std::string> header(std::string_view name) const;
};

// The status line and headers of `head`, which ends with the blank line.
RawResponse parseHead(const std::string& head);

// From now on, connections to `port` speak TLS and trust `caFile`; false
// when the file does not load. Thread-safe.
bool speakTlsTo(unsigned short port, const std::string& caFile);
void speakPlainTo(unsigned short port);

// While one lives, the connections that this thread opens come from
// `address` (127.0.0.2 is another client than the tests' own 127.0.0.1),
// with a receive buffer of `receiveBytes` when that is not 0: a reader
// that the server must wait for.
class ConnectingFrom {
 public:
  explicit ConnectingFrom(const char* address, int receiveBytes = 0);
  ~ConnectingFrom();
  ConnectingFrom(const ConnectingFrom&) = delete;
  ConnectingFrom& operator=(const ConnectingFrom&) = delete;

 private:
  const char* previousAddress_;
  int previousReceiveBytes_;
};

class RawConnection {
 public:
  // kAsTheServerSpeaks: TLS when speakTlsTo named the port (the handshake
  // done in the constructor; a failed one is not connected); kBytes: the
  // socket alone, whatever the server speaks.
  enum class Layer { kAsTheServerSpeaks, kBytes };
  explicit RawConnection(unsigned short port, Layer layer = Layer::kAsTheServerSpeaks);
  RawConnection(unsigned short port, const char* host, Layer layer = Layer::kAsTheServerSpeaks);
  // A TLS connection (speakTlsTo named the port) whose client sends half
  // its hello, runs `duringHello`, and only then the rest: a slow client,
  // such as an operator choosing a certificate in a browser's prompt.
  RawConnection(unsigned short port, const std::function<void()>& duringHello);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // Over TLS: the record that sending `plain` would put on the wire, made
  // and not sent, for a test to send in pieces with sendRaw(); it must be
  // sent before anything else is.
  std::string sealRecord(std::string_view plain);
  // The bytes as they are, whatever the connection speaks.
  bool sendRaw(std::string_view bytes);
  // Reads one answer; for an answer to HEAD pass `noBody`. Nullopt when the
  // peer closed or nothing came within the timeout.
  std::optional<RawResponse> readResponse(bool noBody = false,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The same, read a little at a time with a pause before each piece.
  std::optional<RawResponse> readResponseSlowly(std::size_t piece, std::chrono::milliseconds pause);
  // Whether the peer closes the connection within the timeout.
  bool waitForClose(std::chrono::milliseconds timeout);
  // The same, without reading: whether the peer's end of the stream comes
  // within the timeout, however much it sent before, unread.
  bool hangsUpWithin(std::chrono::milliseconds timeout);
  // Everything until the peer closes (or the timeout passes).
  std::string readAll(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  // Reads more bytes into buffer_; false on close, error or timeout.
  bool fill(std::chrono::steady_clock::time_point deadline);
  bool readable(int timeoutMs);
  long receive(char* into, std::size_t size);
  // The client's side of the handshake, when speakTlsTo named the port.
  void startTls(unsigned short port, const std::function<void()>* duringHello);

  int fd_ = -1;
  std::size_t readPiece_ = 16384;
  std::chrono::milliseconds readPause_{0};
  ::ssl_st* ssl_ = nullptr;  // set when speaking TLS
  std::string buffer_;
};

// Sends one request and reads one answer on a fresh connection.
std::optional<RawResponse> exchange(unsigned short port, std::string_view request, bool noBody = false);

// Waits until something accepts connections on the port (a server other
// than ours, such as the test database, may say nothing when it is ready).
bool waitUntilAccepting(unsigned short port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The body of a GET of /traefik, or "<no answer>".
std::string fetchDocument(unsigned short port);

// A plain GET of `path` with "Connection: close".
std::string getRequest(std::string_view path);

// A request's bytes: its line, "Host: varnel", `headers` (each line ending
// in CRLF), and a body with its Content-Length when `body` is given.
std::string requestBytes(std::string_view method, std::string_view target, std::string_view headers = "",
                         std::optional<std::string_view> body = std::nullopt);

}  // namespace varnel::testing
