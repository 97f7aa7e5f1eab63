/*
 * Test client that talks HTTP over a real socket, in plain bytes or through OpenSSL. A table
 * shared by the process and guarded by a mutex says which ports speak TLS; a connection looks its
 * port up once, while it is being built, so a port has to be registered before the connection is
 * opened. Received bytes pass through fill() into buffer_, and readResponse() cuts one answer off
 * its front, leaving the rest for the next call. Failures show as false, nullopt or an unconnected
 * object, and the waits on a peer are bounded by a timeout.
 */
#include "support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/time.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <map>
#include <cstdint>
#include <memory>
#include <mutex>
#include <strings.h>
#include <thread>
#include <utility>

namespace varnel::testing {

namespace {

// Ports whose server speaks TLS, with the CA file that signed its
// certificate; each time a port is told so is a registration of its own,
// so that a file written anew is read anew.
struct TlsPort {
  std::string caFile;
  // Key of the per-thread contexts. If a port is registered as 1 and later as 2, a thread that
  // cached context 1 finds nothing under 2 and loads the file again.
  std::uint64_t registration = 0;
};
std::mutex tlsPortsMutex;
std::map<unsigned short, TlsPort> tlsPorts;
std::uint64_t lastRegistration = 0;  // guarded by tlsPortsMutex

// Null when the CA file does not load. With SSL_VERIFY_PEER, a server whose certificate does not
// chain to that file fails the handshake.
std::shared_ptr<SSL_CTX> clientContext(const std::string& caFile) {
  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!context || SSL_CTX_load_verify_locations(context.get(), caFile.c_str(), nullptr) != 1) return nullptr;
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  return context;
}

// A context of the calling thread's own: OpenSSL 3.0's certificate store
// is not free of races when many threads verify through one (ThreadSanitizer
// shows one), and the clients of a test are threads.
std::shared_ptr<SSL_CTX> tlsContextFor(unsigned short port) {
  TlsPort tls;
  {
    std::lock_guard lock(tlsPortsMutex);
    const auto found = tlsPorts.find(port);
    if (found == tlsPorts.end()) return nullptr;
    // Copied out so that the lock is released before the CA file is read below.
    tls = found->second;
  }
  thread_local std::map<std::uint64_t, std::shared_ptr<SSL_CTX>> contexts;
  auto& context = contexts[tls.registration];
  if (!context) context = clientContext(tls.caFile);
  return context;
}

}  // namespace

bool speakTlsTo(unsigned short port, const std::string& caFile) {
  // OpenSSL writes without MSG_NOSIGNAL: a server that hung up must not end the test.
  std::signal(SIGPIPE, SIG_IGN);
  // This context is dropped again: building it only proves that the file loads. On failure the
  // table is untouched, so an earlier registration of the port still holds.
  if (!clientContext(caFile)) return false;
  std::lock_guard lock(tlsPortsMutex);
  tlsPorts[port] = TlsPort{caFile, ++lastRegistration};
  return true;
}

void speakPlainTo(unsigned short port) {
  std::lock_guard lock(tlsPortsMutex);
  // Only later connections are affected; one that is already open keeps its own TLS state.
  tlsPorts.erase(port);
}

int RawResponse::status() const {
  // "HTTP/1.1 200 OK"
  if (statusLine.size() < 12) return -1;
  // The code starts after the nine characters of "HTTP/1.1 ", so "HTTP/1.1 200 OK" gives 200. The
  // size check above guarantees that three characters are there.
  return std::stoi(statusLine.substr(9, 3));
}

std::optional<std::string> RawResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Sizes are compared first because a string_view need not end in a NUL, and so that a prefix
    // does not match. When a header is repeated, the first one wins.
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return std::nullopt;
}

namespace {
// Null leaves the source address to the kernel, and a receiveBytes of 0 leaves the buffer size to
// it. Both are per thread, so clients on other threads are not affected.
thread_local const char* connectingFrom = nullptr;
thread_local int receiveBytes = 0;
}  // namespace

// The old values are kept and put back by the destructor, so these objects nest. Only the pointer
// is stored: the address text must outlive the object.
ConnectingFrom::ConnectingFrom(const char* address, int receive)
    : previousAddress_(std::exchange(connectingFrom, address)), previousReceiveBytes_(std::exchange(receiveBytes, receive)) {}
ConnectingFrom::~ConnectingFrom() {
  connectingFrom = previousAddress_;
  receiveBytes = previousReceiveBytes_;
}

RawConnection::RawConnection(unsigned short port, Layer layer) : RawConnection(port, "127.0.0.1", layer) {}

RawConnection::RawConnection(unsigned short port, const char* host, Layer layer) {
  // A colon occurs in IPv6 addresses and not in dotted IPv4 ones. The settings of ConnectingFrom
  // apply to the IPv4 branch only.
  const bool v6 = std::strchr(host, ':') != nullptr;
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return;
  int rc = -1;
  if (v6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    ::inet_pton(AF_INET6, host, &address.sin6_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &address.sin_addr);
    // Before connecting, so that the window it offers stays small.
    if (receiveBytes > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBytes, sizeof receiveBytes);
    if (connectingFrom) {
      // The port stays 0, so the kernel picks a free one on that address.
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, connectingFrom, &from.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (rc != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  if (layer == Layer::kAsTheServerSpeaks) startTls(port, nullptr);
}

// kBytes keeps the delegated constructor from doing the handshake itself, which would leave no
// hello to split.
RawConnection::RawConnection(unsigned short port, const std::function<void()>& duringHello)
    : RawConnection(port, "127.0.0.1", Layer::kBytes) {
  if (connected()) startTls(port, &duringHello);
}

void RawConnection::startTls(unsigned short port, const std::function<void()>* duringHello) {
  const auto tls = tlsContextFor(port);
  // Without a context the connection stays open and speaks plain bytes.
  if (!tls) return;
  // Blocking calls, each bounded.
  const timeval limit{10, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ssl_ = SSL_new(tls.get());
  SSL_set_tlsext_host_name(ssl_, "localhost");
  bool sent = true;
  if (duringHello) {
    // The hello is made in memory, and sent in two pieces by hand.
    SSL_set_bio(ssl_, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    // Writes the hello into the memory BIO and then stops, since there is no server answer to
    // read. That failure is expected, so the result is not looked at.
    SSL_connect(ssl_);
    char* bytes = nullptr;
    const long size = BIO_get_mem_data(SSL_get_wbio(ssl_), &bytes);
    // A copy, because SSL_set_fd() below frees the memory BIOs. Of a hello of 517 bytes, 258 go
    // out before the callback and 259 after it.
    const std::string hello(bytes, static_cast<std::size_t>(std::max(size, 0L)));
    sent = hello.size() > 1 && sendRaw(std::string_view(hello).substr(0, hello.size() / 2));
    (*duringHello)();
    sent = sent && sendRaw(std::string_view(hello).substr(hello.size() / 2));
  }
  // The handshake state lives in ssl_, not in the BIOs, so after a split hello the next
  // SSL_connect() carries on by waiting for the server's answer instead of sending a second hello.
  SSL_set_fd(ssl_, fd_);
  if (!sent || SSL_connect(ssl_) != 1) {
    SSL_free(std::exchange(ssl_, nullptr));
    ::close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  // SSL_free() does not close the socket, since SSL_set_fd() leaves the descriptor with its owner.
  if (ssl_) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto sent = ssl_ ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                           : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::string RawConnection::sealRecord(std::string_view plain) {
  // 16 KiB is the most plaintext one TLS record holds, so what comes out is a single record.
  if (!ssl_ || plain.empty() || plain.size() > 16 * 1024) return {};
  BIO* socket = SSL_get_rbio(ssl_);
  // SSL_set0_wbio() drops the reference to the BIO it replaces. The extra one taken here is handed
  // back when the socket becomes the write side again. Sealing also uses up a record number, which
  // is why the peer could not decrypt anything sent ahead of this record.
  BIO_up_ref(socket);
  SSL_set0_wbio(ssl_, BIO_new(BIO_s_mem()));
  std::string record;
  if (SSL_write(ssl_, plain.data(), static_cast<int>(plain.size())) == static_cast<int>(plain.size())) {
    char* bytes = nullptr;
    const long size = BIO_get_mem_data(SSL_get_wbio(ssl_), &bytes);
    record.assign(bytes, static_cast<std::size_t>(std::max(size, 0L)));
  }
  SSL_set0_wbio(ssl_, socket);
  return record;
}

bool RawConnection::sendRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

long RawConnection::receive(char* into, std::size_t size) {
  if (ssl_) return SSL_read(ssl_, into, static_cast<int>(size));
  return ::recv(fd_, into, size, 0);
}

bool RawConnection::readable(int timeoutMs) {
  // Bytes that OpenSSL has already decrypted are invisible to poll(). If 4096 bytes are taken from
  // a record of 16384, the other 12288 wait here while the socket may be silent.
  if (ssl_ && SSL_pending(ssl_) > 0) return true;
  pollfd waiting{fd_, POLLIN, 0};
  return ::poll(&waiting, 1, timeoutMs) > 0;
}

// Makes one read at most. Less than a whole millisecond left counts as none, and the pause comes
// after the data has arrived, so that the server's unsent bytes pile up meanwhile.
bool RawConnection::fill(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  if (!readable(static_cast<int>(left.count()))) return false;
  if (readPause_.count() > 0) std::this_thread::sleep_for(readPause_);
  char chunk[16384];
  const auto got = receive(chunk, std::min(sizeof chunk, readPiece_));
  if (got <= 0) return false;
  buffer_.append(chunk, static_cast<std::size_t>(got));
  return true;
}

RawResponse parseHead(const std::string& head) {
  RawResponse response;
  response.head = head;
  // Needs a head of at least four characters. "HTTP/1.1 200 OK\r\nA: b\r\n\r\n" has 25, so end is
  // 21: lines start at 0 and 17, and the next start, 23, stops the loop.
  const std::size_t end = head.size() - 4;
  std::size_t lineStart = 0;
  bool first = true;
  while (lineStart < end) {
    const auto lineEnd = head.find("\r\n", lineStart);
    const std::string line = head.substr(lineStart, lineEnd - lineStart);
    lineStart = lineEnd + 2;
    if (first) {
      response.statusLine = line;
      first = false;
      continue;
    }
    const auto colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    response.headers.emplace_back(line.substr(0, colon), value);
  }
  return response;
}

std::optional<RawResponse> RawConnection::readResponse(bool noBody,
                                                       std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) return std::nullopt;
  }
  RawResponse response = parseHead(buffer_.substr(0, end + 4));
  buffer_.erase(0, end + 4);
  std::size_t length = 0;
  // The body's length comes from this header alone. Without it the body is empty, and whatever
  // follows the head stays in buffer_.
  if (const auto contentLength = response.header("Content-Length")) {
    length = std::stoul(*contentLength);
  }
  // An answer to HEAD may announce a length and send no body. After a 100, the next call reads the
  // final answer.
  if (noBody || response.status() == 100) length = 0;
  while (buffer_.size() < length) {
    if (!fill(deadline)) return std::nullopt;
  }
  response.body = buffer_.substr(0, length);
  buffer_.erase(0, length);
  return response;
}

bool RawConnection::waitForClose(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // At least 1, because a negative timeout would make poll() wait forever if the deadline passed
    // just now.
    if (!readable(static_cast<int>(std::max<long>(left.count(), 1)))) continue;
    char chunk[4096];
    const auto got = receive(chunk, sizeof chunk);
    if (got <= 0) return true;
    // Kept, so that a later readResponse() or readAll() still finds what came before the close.
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
  return false;
}

bool RawConnection::hangsUpWithin(std::chrono::milliseconds timeout) {
  pollfd waiting{fd_, POLLRDHUP, 0};
  // POLLIN is not asked for, so unread data does not end the wait. poll() reports POLLHUP and
  // POLLERR unasked.
  return ::poll(&waiting, 1, static_cast<int>(timeout.count())) > 0 &&
         (waiting.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

std::string RawConnection::readAll(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fill(deadline)) {
  }
  return std::exchange(buffer_, {});
}

std::optional<RawResponse> exchange(unsigned short port, std::string_view request, bool noBody) {
  RawConnection connection(port);
  if (!connection.connected() || !connection.send(request)) return std::nullopt;
  return connection.readResponse(noBody);
}

std::optional<RawResponse> RawConnection::readResponseSlowly(std::size_t piece, std::chrono::milliseconds pause) {
  // At least 1: a read of no bytes returns 0, which fill() takes for a close. The pauses count
  // against the usual ten seconds for the whole answer.
  readPiece_ = std::max<std::size_t>(piece, 1);
  readPause_ = pause;
  auto response = readResponse();
  readPiece_ = 16384;
  readPause_ = {};
  return response;
}

bool waitUntilAccepting(unsigned short port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // On a port registered for TLS the handshake must succeed too. The connection is closed at
    // once, and a failed try is followed by 20 ms of sleep.
    if (RawConnection(port).connected()) return true;
    ::poll(nullptr, 0, 20);
  }
  return false;
}

std::string fetchDocument(unsigned short port) {
  // Qualified because the std::string argument brings std::exchange into the lookup, and that
  // template would be the better match.
  const auto r = varnel::testing::exchange(port, getRequest("/traefik"));
  return r && r->status() == 200 ? r->body : std::string("<no answer>");
}

std::string getRequest(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
}

std::string requestBytes(std::string_view method, std::string_view target, std::string_view headers,
                         std::optional<std::string_view> body) {
  std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: varnel\r\n";
  request += headers;
  // An empty body still gets "Content-Length: 0"; only nullopt leaves the header out.
  if (body) request += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  request += "\r\n";
  if (body) request += *body;
  return request;
}

}  // namespace varnel::testing
