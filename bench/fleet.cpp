// A fleet of proxies polling the document, as Traefik's HTTP provider does:
// N keep-alive connections, spread over loopback source addresses, each
// asking for /traefik with gzip every INTERVAL seconds from a random phase,
// for SECONDS seconds. Prints one line of figures:
//   connected=N requests=R errors=E rps=X p50_ms=A p99_ms=B max_ms=C
//   fleet PORT N SECONDS [INTERVAL] [SOURCES]
// Every loop is bounded in count and time; only loopback is ever reached.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <queue>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// One connection and its single outstanding request. Its index in the vector is its identity, both
// in the poll queue and in the epoll data. An fd of -1 means the client is out for the rest of the
// run, as nothing reconnects it.
struct Client {
  int fd = -1;
  bool connected = false;
  bool busy = false;  // a request is out
  Clock::time_point sentAt;
  std::string in;
  std::size_t need = 0;  // bytes of the whole answer, once the head is in
};

constexpr std::string_view kRequest = "GET /traefik HTTP/1.1\r\nHost: fleet\r\nAccept-Encoding: gzip\r\n\r\n";

// The whole answer's size once its head is in, or 0.
std::size_t answerSize(const std::string& in, bool* ok) {
  const auto end = in.find("\r\n\r\n");
  // Leaves *ok untouched here, so callers set it to false first.
  if (end == std::string::npos) return 0;
  *ok = in.compare(0, 12, "HTTP/1.1 200") == 0 || in.compare(0, 12, "HTTP/1.1 304") == 0;
  std::size_t length = 0;
  const auto at = in.find("Content-Length: ");
  // The 16 skips "Content-Length: " itself. The check against end keeps text in the body from
  // being taken for the header. Without the header the length stays 0 and the answer ends with its
  // head.
  if (at != std::string::npos && at < end) length = std::strtoul(in.c_str() + at + 16, nullptr, 10);
  // With the blank line found at 120 and a Content-Length of 300, the answer is whole at 424
  // bytes.
  return end + 4 + length;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: fleet PORT N SECONDS [INTERVAL] [SOURCES]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int count = std::atoi(argv[2]);
  const double seconds = std::atof(argv[3]);
  const double interval = argc > 4 ? std::atof(argv[4]) : 5.0;
  const int sources = argc > 5 ? std::atoi(argv[5]) : 8;

  const int epoll = ::epoll_create1(0);
  std::vector<Client> clients(static_cast<std::size_t>(count));
  int connectFailures = 0;
  for (int i = 0; i < count; ++i) {
    Client& c = clients[static_cast<std::size_t>(i)];
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (c.fd < 0) {
      ++connectFailures;
      continue;
    }
    const int one = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl((127u << 24) | (1u + static_cast<unsigned>(i % sources)));
    ::bind(c.fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<unsigned short>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket is non-blocking, so EINPROGRESS is the normal case. The outcome arrives later as
    // EPOLLOUT and is read from SO_ERROR in the main loop.
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
      ::close(c.fd);
      c.fd = -1;
      ++connectFailures;
      continue;
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT;
    event.data.u32 = static_cast<std::uint32_t>(i);
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, c.fd, &event);
  }

  // Polls due, soonest first: (when, client).
  using Due = std::pair<Clock::time_point, int>;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due;
  // The fixed seed repeats the same phases from run to run.
  std::mt19937 random(42);
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval));
  std::uniform_real_distribution<double> phase(0.0, interval);
  for (int i = 0; i < count; ++i) {
    due.push({start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(phase(random))), i});
  }

  std::vector<double> latencies;
  // Room for each client's polls plus two: 1000 clients over 30 s at 5 s make 8000.
  latencies.reserve(static_cast<std::size_t>(count * (seconds / interval + 2)));
  long errors = 0;
  long closedByServer = 0;
  std::vector<epoll_event> events(4096);
  char buffer[65536];
  // Clearing busy matters as much as closing: the wait after the end lasts while any client is
  // busy. connected stays true, so the client still counts in the final figure.
  const auto fail = [&](Client& c) {
    ++errors;
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
    c.busy = false;
  };

  // Runs until the end, then until the answers still out are in, 10 s at most.
  while (Clock::now() < end + std::chrono::seconds(10)) {
    const auto now = Clock::now();
    while (!due.empty() && due.top().first <= now) {
      const auto [when, i] = due.top();
      due.pop();
      Client& c = clients[static_cast<std::size_t>(i)];
      // Not pushed back, so a dead client leaves the queue for good, and after the end no new
      // request starts.
      if (c.fd < 0 || now >= end) continue;
      if (c.busy) {
        // The last answer has not come in a whole period: counted as an error once.
        ++errors;
      } else if (c.connected) {
        c.in.clear();
        c.need = 0;
        c.sentAt = now;
        c.busy = true;
        if (::send(c.fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kRequest.size())) fail(c);
      }
      // Counted from the due time, not from now, so a late pass does not shift the schedule. A
      // client still connecting just misses this turn.
      due.push({when + period, i});
    }
    bool anyBusy = false;
    if (now >= end) {
      for (const auto& c : clients) anyBusy = anyBusy || c.busy;
      if (!anyBusy) break;
    }
    // Overdue polls give 0, one due in 3.7 ms gives 3, and a distant one is cut to 10 so that the
    // end is noticed soon.
    const int timeout = due.empty() ? 10
                                    : static_cast<int>(std::clamp<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                            due.top().first - now).count(),
                                                                        0, 10));
    const int ready = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), timeout);
    for (int e = 0; e < ready; ++e) {
      Client& c = clients[events[static_cast<std::size_t>(e)].data.u32];
      if (c.fd < 0) continue;
      // A failed connect also reports the socket writable; only SO_ERROR tells the two apart.
      if (!c.connected && (events[static_cast<std::size_t>(e)].events & EPOLLOUT)) {
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
          ++connectFailures;
          ::close(c.fd);
          c.fd = -1;
          continue;
        }
        c.connected = true;
        epoll_event event{};
        // EPOLLOUT is dropped once connected: epoll is level-triggered here, and an idle writable
        // socket would wake every wait.
        event.events = EPOLLIN;
        event.data.u32 = events[static_cast<std::size_t>(e)].data.u32;
        ::epoll_ctl(epoll, EPOLL_CTL_MOD, c.fd, &event);
      }
      if (!(events[static_cast<std::size_t>(e)].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
      // Bounded so that one client cannot hold up the others; what is left unread is reported
      // again by the next wait.
      for (int reads = 0; reads < 64; ++reads) {
        const auto n = ::recv(c.fd, buffer, sizeof buffer, 0);
        if (n > 0) {
          if (!c.busy) continue;  // nothing asked: dropped
          c.in.append(buffer, static_cast<std::size_t>(n));
          bool ok = false;
          if (c.need == 0) c.need = answerSize(c.in, &ok);
          if (c.need != 0 && c.in.size() >= c.need) {
            bool statusOk = false;
            // The head is parsed again because need may have been set by an earlier read, whose ok
            // is gone by now.
            answerSize(c.in, &statusOk);
            if (!statusOk) ++errors;
            // Answers with another status are timed too, so they count in requests as well as in
            // errors.
            latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - c.sentAt).count());
            c.busy = false;
          }
          continue;
        }
        // EAGAIN only means the socket is empty for now. An orderly close or a real error counts
        // both as closed and as an error.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          ++closedByServer;
          fail(c);
        }
        break;
      }
    }
  }

  int connected = 0;
  for (const auto& c : clients) connected += c.connected ? 1 : 0;
  std::sort(latencies.begin(), latencies.end());
  const auto at = [&](double q) {
    // With 200 samples, 0.99 picks index 198 of the sorted list; the min keeps the index inside
    // it.
    return latencies.empty() ? 0.0 : latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(q * latencies.size()))];
  };
  // Capped at the end, so the wait for late answers does not count as running time.
  const double took = std::chrono::duration<double>(std::min(Clock::now(), end) - start).count();
  std::printf("connected=%d connect_failures=%d requests=%zu errors=%ld closed=%ld rps=%.0f p50_ms=%.2f p99_ms=%.2f max_ms=%.2f\n",
              connected, connectFailures, latencies.size(), errors, closedByServer, latencies.size() / took, at(0.50),
              at(0.99), latencies.empty() ? 0.0 : latencies.back());
  return 0;
}
