#include "server/server.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "support/eventually.h"
#include "support/held_io_clock.h"
#include "support/raw_http.h"

namespace varnel {
namespace {

using testing::RawConnection;
using namespace std::chrono_literals;

// Larger than what the kernel buffers on both ends of a loopback connection.
constexpr std::size_t kBigBody = 64 * 1024 * 1024;

// A shared body large enough to be sent from its kernel copy, and larger
// than what the kernel buffers while nobody reads; every byte differs from
// its neighbours, so that a piece sent from a wrong offset shows.
// Made once: every test of the fixture shares it.
const std::shared_ptr<const SharedEntity>& sharedBigEntity() {
  static const auto entity = [] {
    std::string body(16 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7 + i / 251) % 256);
    return shareEntity(SharedEntity{"Content-Type: application/octet-stream\r\n", std::move(body), 0});
  }();
  return entity;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    routes_.add(Route{"/fast", {}, answering([](const Request&) {
                        Response r;
                        r.headers.emplace_back("Content-Type", "text/plain");
                        r.body = "fast";
                        return r;
                      })});
    routes_.add(Route{.path = "/echo",
                      .handle = answering([](const Request& q) {
                        Response r;
                        r.body = q.method + " " + q.path + " ?" + q.rawQuery + " " + q.body;
                        return r;
                      }),
                      .keepsBody = true});
    // The same answer, from a route that has no use for a body.
    routes_.add(Route{"/bodiless", {}, answering([](const Request& q) {
                        Response r;
                        r.body = q.method + " [" + q.body + "]";
                        return r;
                      })});
    routes_.add(Route{.path = "/guarded",
                      .admit = [](const Request& q) -> std::optional<Response> {
                        if (q.rawQuery == "ok") return std::nullopt;
                        return plainTextError(400, "noa");
                      },
                      .handle = answering([](const Request& q) {
                        Response r;
                        r.body = q.body;
                        return r;
                      }),
                      .keepsBody = true});
    // Answers once the test lets it, from a thread of its own.
    routes_.add(Route{"/slow", {}, [this](const Request&, Respond respond) -> Abandon {
                        std::lock_guard lock(answeringMutex_);
                        answering_.emplace_back([this, respond = std::move(respond)] {
                          release_.wait();
                          respond(Response{});
                        });
                        return {};
                      }});
    routes_.add(Route{"/big", {}, answering([](const Request&) {
                        Response r;
                        r.body.assign(kBigBody, 'b');
                        return r;
                      })});
    routes_.add(Route{"/shared-big", {}, answering([this](const Request&) {
                        Response r;
                        r.shared = sharedBig_;
                        return r;
                      })});
    ServerOptions options;
    options.requestTimeout = 500ms;
    options.idleTimeout = idleTimeout_;
    options.writeTimeout = 500ms;
    options.headerLimit = 1024;
    options.bodyLimit = 2048;
    server_ = std::make_unique<HttpServer>(contexts_, routes_, options);
    ASSERT_TRUE(server_->start("127.0.0.1:0").ok());
    port_ = server_->localEndpoint().port();
    threads_.emplace_back([this] { contexts_.run(); });
  }

  void TearDown() override {
    releasePromise_.set_value();
    contexts_.stop();
    for (auto& t : threads_) t.join();
    std::lock_guard lock(answeringMutex_);
    for (auto& t : answering_) t.join();
  }

  std::optional<IoClock::duration> idleTimeout_;  // set by a fixture before SetUp
  IoThreads contexts_{2};
  std::mutex answeringMutex_;
  std::vector<std::thread> answering_;  // guarded by answeringMutex_
  RouteTable routes_;
  const std::shared_ptr<const SharedEntity>& sharedBig_ = sharedBigEntity();
  std::promise<void> releasePromise_;
  std::shared_future<void> release_ = releasePromise_.get_future().share();
  std::unique_ptr<HttpServer> server_;
  unsigned short port_ = 0;
  std::vector<std::thread> threads_;
};

TEST_F(ServerTest, UnknownPathGetsTheExactNotFoundAnswer) {
  RawConnection c(port_);
  ASSERT_TRUE(c.send("GET /nope HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r->header("Content-Length"), "19");
  EXPECT_TRUE(r->header("Date").has_value());
  EXPECT_EQ(r->body, "404 page not found\n");
  // Paths match exactly: case, a trailing slash and a further segment all count.
  for (const char* path : {"/FAST", "/fast/", "/fast/x", "/fas"}) {
    const auto other = testing::exchange(port_, testing::getRequest(path));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status(), 404) << path;
  }
}

TEST_F(ServerTest, UncleanPathsAreRedirectedWithTheQueryKept) {
  const std::pair<const char*, const char*> cases[] = {
      {"//fast", "/fast"},
      {"/x/../fast?a=1&b", "/fast?a=1&b"},
      {"/./echo/", "/echo/"},
      {"/a%20b/../c%20d/./", "/c%20d/"},
      // A Location is a URI, ASCII only: raw bytes of the query are escaped,
      // which reads back as the same query; the rest of it is kept as sent.
      {"//fast?key=\xC3\xA9+%41&x=\x80\"<>", "/fast?key=%C3%A9+%41&x=%80\"<>"},
  };
  for (const auto& [target, location] : cases) {
    const auto r = testing::exchange(port_, testing::getRequest(target));
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status(), 301) << target;
    EXPECT_EQ(r->header("Location"), location) << target;
  }
  // Any method is routed, and escapes in the path are decoded before matching.
  const auto r = testing::exchange(port_, "DELETE /%65cho?q HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n"
                                          "Connection: close\r\n\r\nhi");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "DELETE /echo ?q hi");
}

TEST_F(ServerTest, KeepAlivePipeliningAndHead) {
  RawConnection c(port_);
  ASSERT_TRUE(c.send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"
                     "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
                     "HEAD /fast HTTP/1.1\r\nHost: x\r\n\r\n"
                     "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto first = c.readResponse();
  auto second = c.readResponse();
  auto third = c.readResponse(/*noBody=*/true);
  auto fourth = c.readResponse();
  ASSERT_TRUE(first && second && third && fourth);
  EXPECT_EQ(first->body, "fast");
  EXPECT_EQ(second->body, "POST /echo ? abc");
  EXPECT_EQ(third->status(), 200);
  EXPECT_EQ(third->header("Content-Length"), "4");
  EXPECT_EQ(fourth->status(), 404);  // proves HEAD sent no body bytes

  RawConnection old(port_);
  ASSERT_TRUE(old.send("GET /fast HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /fast HTTP/1.0\r\n\r\n"));
  auto kept = old.readResponse();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->statusLine, "HTTP/1.0 200 OK");
  EXPECT_EQ(kept->header("Connection"), "keep-alive");
  ASSERT_TRUE(old.readResponse());
  EXPECT_TRUE(old.waitForClose(2s));  // plain HTTP/1.0 closes after the answer
}

TEST_F(ServerTest, HonoursExpectContinue) {
  RawConnection c(port_);
  ASSERT_TRUE(c.send("PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  const auto interim = c.readResponse();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->statusLine, "HTTP/1.1 100 Continue");
  ASSERT_TRUE(c.send("body"));
  const auto final = c.readResponse();
  ASSERT_TRUE(final);
  EXPECT_EQ(final->body, "PUT /echo ? body");
}

// A body sent to a route that has no use for one is read to its end and
// dropped as it arrives: any client may send one to any route, and only the
// routes that read it may make the connection hold its bytes.
TEST_F(ServerTest, ABodyReachesOnlyTheRoutesThatKeepOne) {
  const struct {
    std::string framing;
    std::string content;
  } bodies[] = {
      {"Content-Length: 5\r\n\r\nhello", "hello"},
      {"Transfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n", "hello"},
      {"Content-Length: 2048\r\n\r\n" + std::string(2048, 'b'), std::string(2048, 'b')},  // at the limit
  };
  for (const auto& [framing, content] : bodies) {
    RawConnection c(port_);
    // Both answered in turn on one connection: the dropped body's end was found.
    ASSERT_TRUE(c.send("POST /bodiless HTTP/1.1\r\nHost: x\r\n" + framing + "POST /echo HTTP/1.1\r\nHost: x\r\n" + framing));
    const auto dropped = c.readResponse();
    const auto kept = c.readResponse();
    ASSERT_TRUE(dropped && kept) << framing.substr(0, 40);
    EXPECT_EQ(dropped->body, "POST []") << framing.substr(0, 40);
    EXPECT_EQ(kept->body, "POST /echo ? " + content) << framing.substr(0, 40);
  }
  // Past the limit it is refused as before, whether kept or not.
  for (const char* path : {"/bodiless", "/echo"}) {
    const auto r = testing::exchange(port_, std::string("POST ") + path +
                                                " HTTP/1.1\r\nHost: x\r\nContent-Length: 2049\r\n\r\n" +
                                                std::string(2049, 'b'));
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status(), 413) << path;
  }
}

TEST_F(ServerTest, RefusalBeforeTheBodyClosesTheConnection) {
  RawConnection c(port_);
  ASSERT_TRUE(c.send("POST /guarded HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n"));
  const auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 400);
  EXPECT_EQ(r->body, "noa\n");
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(c.waitForClose(3s));

  // Without a body to skip, the connection stays usable.
  RawConnection k(port_);
  ASSERT_TRUE(k.send("GET /guarded HTTP/1.1\r\nHost: x\r\n\r\nGET /guarded?ok HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(k.readResponse());
  const auto second = k.readResponse();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status(), 200);
}

TEST_F(ServerTest, MalformedAndOversizedRequestsAreRefusedAndClosed) {
  const std::pair<std::string, int> cases[] = {
      {"NOT HTTP AT ALL\r\n\r\n", 400},
      {"GET /fast HTTP/1.1\r\nHost: x\r\nContent-Length: zz\r\n\r\n", 400},
      {"GET fast HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET /bad%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET /fast HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n", 431},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4096\r\n\r\n", 413},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\n" +
           std::string(4096, 'a') + "\r\n0\r\n\r\n",
       413},
  };
  for (const auto& [request, status] : cases) {
    RawConnection c(port_);
    ASSERT_TRUE(c.send(request));
    const auto r = c.readResponse();
    ASSERT_TRUE(r) << request.substr(0, 40);
    EXPECT_EQ(r->status(), status) << request.substr(0, 40);
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(c.waitForClose(3s)) << request.substr(0, 40);
  }
}

// Framing that a proxy in front of us could read differently, and lines
// that never end, are refused before anything is buffered without bound.
TEST_F(ServerTest, AmbiguousOrEndlessFramingIsRefusedAndClosed) {
  const std::string post = "POST /echo HTTP/1.1\r\nHost: x\r\n";
  const std::pair<std::string, int> cases[] = {
      {post + "Transfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 400},
      {post + "Transfer-Encoding: chunked, gzip\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 400},
      {post + "Transfer-Encoding: identity\r\n\r\nGET /fast HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {post + "Transfer-Encoding: x-unknown\r\n\r\n", 400},
      {post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
      {"GET /fast HTTP/1.1\r\n\r\n", 400},
      {"GET /fast HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      // HTTP/1.0 has no chunked framing.
      {"POST /echo HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
      // A Host that is not host[:port].
      {"GET /fast HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
      {"GET /fast HTTP/1.1\r\nHost: a.example, b.example\r\n\r\n", 400},
      {"GET /fast HTTP/1.1\r\nHost: user@a.example/path\r\n\r\n", 400},
      {"GET /fast HTTP/1.1\r\nHost: a.example:99999999\r\n\r\n", 400},
      {"GET /fast HTTP/1.1\r\nHost: a.example:65536\r\n\r\n", 400},
      {"GET /fast HTTP/1.1\r\nHost: a.example:8x\r\n\r\n", 400},
      {"GET /fast HTTP/1.1\r\nHost: [::1\r\n\r\n", 400},
      {"GET /fast HTTP/1.1\r\nHost: [::1]x\r\n\r\n", 400},
      {"GET /fast HTTP/1.1\r\nHost: [zz::1]\r\n\r\n", 400},
      {"GET /fast HTTP/1.1\r\nHost: b\xc3\xbc" "cher.example\r\n\r\n", 400},
      {"GET /fast HTTP/1.1\r\nHost: a%zz.example\r\n\r\n", 400},
      // A chunk-size line, a chunk extension and a trailer that never end.
      {post + "Transfer-Encoding: chunked\r\n\r\n" + std::string(4 << 20, '0'), 400},
      {post + "Transfer-Encoding: chunked\r\n\r\n1;" + std::string(4 << 20, 'e'), 400},
      {post + "Transfer-Encoding: chunked\r\n\r\n0\r\nX-T: " + std::string(4 << 20, 't'), 400},
  };
  for (const auto& [request, status] : cases) {
    SCOPED_TRACE(request.substr(0, 90));
    RawConnection c(port_);
    c.send(request);  // the server may stop reading before the end
    const auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status(), status);
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(c.waitForClose(3s));
  }
  // Exactly "chunked", in any case, is read; so is a request without a Host in HTTP/1.0.
  const auto chunked = testing::exchange(
      port_, post + "Transfer-Encoding: Chunked\r\nConnection: close\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->body, "POST /echo ? abc");
  const auto old = testing::exchange(port_, "GET /fast HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->body, "fast");
  // Every form of host[:port] is served.
  for (const std::string host : {"", "a.example", "a.example:80", "a.example:", "127.0.0.1:9001", "[::1]",
                                 "[::1]:9001", "xn--bcher-kva.example", "a_b-c~d.example",
                                 "a%2Eb"}) {
    SCOPED_TRACE(host);
    const auto r = testing::exchange(port_, "GET /fast HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status(), 200);
  }
}

// The limits below are tried at their edges on the held clock: 500 ms
// less a millisecond, and then the millisecond.
TEST_F(ServerTest, SilentConnectionsAreClosedWhileOthersAreServed) {
  testing::HeldIoClock clock;
  RawConnection idle(port_);
  RawConnection partial(port_);
  ASSERT_TRUE(partial.send("GET /fast HTTP/1.1\r\nHo"));
  // Served on a connection accepted after theirs, so their time has begun.
  const auto r = testing::exchange(port_, testing::getRequest("/fast"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "fast");
  clock.advance(499ms);
  EXPECT_FALSE(idle.hangsUpWithin(50ms));
  EXPECT_FALSE(partial.hangsUpWithin(50ms));
  clock.advance(1ms);
  EXPECT_TRUE(idle.waitForClose(3s));
  EXPECT_TRUE(partial.waitForClose(3s));
}

// Sending a byte every so often does not keep a request alive past the limit.
TEST_F(ServerTest, AClientThatTricklesItsRequestIsClosedAtTheLimit) {
  testing::HeldIoClock clock;
  RawConnection slow(port_);
  ASSERT_TRUE(testing::exchange(port_, testing::getRequest("/fast")));  // its time has begun
  const std::string head = "GET /fast HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(40, 'a');
  for (std::size_t i = 0; i < 49; ++i) {
    ASSERT_TRUE(slow.send(head.substr(i, 1)));
    clock.advance(10ms);
    const auto r = testing::exchange(port_, testing::getRequest("/fast"));  // others go on meanwhile
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "fast");
  }
  clock.advance(9ms);
  ASSERT_TRUE(slow.send(head.substr(49, 1)));
  EXPECT_FALSE(slow.hangsUpWithin(50ms));
  clock.advance(1ms);
  EXPECT_TRUE(slow.waitForClose(3s));
}

// A fresh limit for the body would hold the connection open past 500 ms.
TEST_F(ServerTest, TheReadLimitCoversTheHeadAndTheBodyTogether) {
  testing::HeldIoClock clock;
  RawConnection slow(port_);
  ASSERT_TRUE(slow.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n"));
  ASSERT_TRUE(testing::exchange(port_, testing::getRequest("/fast")));  // its time has begun
  clock.advance(350ms);
  ASSERT_TRUE(slow.send("\r\n"));  // the head is complete; the body trickles
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(slow.send("b"));
    clock.advance(i < 9 ? 15ms : 14ms);
  }
  EXPECT_FALSE(slow.hangsUpWithin(50ms));
  clock.advance(1ms);
  EXPECT_TRUE(slow.waitForClose(3s));
}

// A proxy that keeps idle connections open longer than a request may take
// must close them itself: with an idle time set, a connection waits that
// long for a request's first byte, and the request's own time starts then.
class IdleServerTest : public ServerTest {
 protected:
  void SetUp() override {
    idleTimeout_ = 800ms;
    ServerTest::SetUp();
  }
};

TEST_F(IdleServerTest, AConnectionWaitsTheIdleTimeForARequestThatThenHasItsOwnTime) {
  testing::HeldIoClock clock;
  // Connections are dealt to the two threads in turn: one served on each,
  // after what came before, tells that both threads have handled it.
  const auto handled = [&] {
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(testing::exchange(port_, testing::getRequest("/fast")));
  };
  RawConnection idle(port_);
  RawConnection late(port_);
  RawConnection kept(port_);
  ASSERT_TRUE(kept.send(testing::requestBytes("GET", "/fast")));
  ASSERT_TRUE(kept.readResponse());  // served and kept alive; now idle
  handled();  // every wait has begun
  clock.advance(700ms);
  ASSERT_TRUE(late.send("GET /fast HTTP/1.1\r\nHo"));  // begins its request at 700 ms
  handled();
  clock.advance(99ms);
  EXPECT_FALSE(idle.hangsUpWithin(50ms));
  EXPECT_FALSE(kept.hangsUpWithin(50ms));
  clock.advance(1ms);
  EXPECT_TRUE(idle.waitForClose(3s)) << "past the idle time";
  EXPECT_TRUE(kept.waitForClose(3s)) << "past the idle time after its answer";
  EXPECT_FALSE(late.hangsUpWithin(50ms)) << "its request has 500 ms from its first byte";
  clock.advance(399ms);
  EXPECT_FALSE(late.hangsUpWithin(50ms));
  clock.advance(1ms);
  EXPECT_TRUE(late.waitForClose(3s));
}

// From memory, and from a kernel copy: once the socket's buffers are full,
// the answer makes no progress, and the held clock is moved until the
// limit closes it. The client sees the end only after the bytes sent
// before it, so the server's count of requests in flight tells the close.
TEST_F(ServerTest, AClientThatStopsReadingIsClosedOnceTheAnswerMakesNoProgress) {
  testing::HeldIoClock clock;
  for (const auto& [path, size] : {std::pair<const char*, std::size_t>{"/big", kBigBody},
                                   {"/shared-big", sharedBig_->body.size()}}) {
    // A small receive buffer, fixed: the kernel would otherwise grow it,
    // up to 32 MiB on some machines, and take the whole answer.
    std::optional<testing::ConnectingFrom> small(std::in_place, "127.0.0.1", 64 * 1024);
    RawConnection reader(port_);
    small.reset();
    // The client had the last answer before the server's write of it ended:
    // until then the count is that answer's, not this one's.
    ASSERT_TRUE(testing::eventually([&] { return server_->requestsInFlight() == 0; }));
    ASSERT_TRUE(reader.send("GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(testing::eventually([&] { return server_->requestsInFlight() == 1; }));
    bool closed = false;
    for (int step = 0; step < 100 && !closed; ++step) {
      clock.advance(100ms);
      closed = testing::eventually([&] { return server_->requestsInFlight() == 0; }, 20ms, 1ms);
    }
    EXPECT_TRUE(closed) << path;
    const std::string received = reader.readAll(10s);
    EXPECT_LT(received.size(), size) << path;
    // Another client is served meanwhile and after.
    const auto r = testing::exchange(port_, testing::getRequest("/fast"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "fast");
  }
}

// The body goes from its kernel copy in pieces, waiting whenever the reader
// lags; the connection goes on as any other after it.
TEST_F(ServerTest, ALargeSharedBodyArrivesWholeFromItsKernelCopy) {
#ifdef __linux__
  ASSERT_NE(sharedBig_->kernelCopy, nullptr);
#endif
  RawConnection reader(port_);
  ASSERT_TRUE(reader.send("GET /shared-big HTTP/1.1\r\nHost: x\r\n\r\n"
                          "HEAD /shared-big HTTP/1.1\r\nHost: x\r\n\r\n"
                          "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(200ms);  // reads nothing for a while: the socket fills
  const auto whole = reader.readResponse();
  const auto head = reader.readResponse(/*noBody=*/true);
  const auto after = reader.readResponse();
  ASSERT_TRUE(whole && head && after);
  EXPECT_EQ(whole->status(), 200);
  EXPECT_EQ(whole->header("Content-Type"), "application/octet-stream");
  EXPECT_TRUE(whole->body == sharedBig_->body) << "got " << whole->body.size() << " bytes";
  EXPECT_EQ(head->header("Content-Length"), std::to_string(sharedBig_->body.size()));
  EXPECT_EQ(after->body, "fast");  // proves HEAD sent no body bytes
}

TEST_F(ServerTest, ABlockingHandlerDoesNotStallOtherConnections) {
  RawConnection slow(port_);
  ASSERT_TRUE(slow.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (int i = 0; i < 20; ++i) {
    const auto r = testing::exchange(port_, testing::getRequest("/fast"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "fast");
  }
  releasePromise_.set_value();
  releasePromise_ = std::promise<void>();
  const auto r = slow.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 200);
  EXPECT_EQ(r->header("Content-Length"), "0");
}

TEST_F(ServerTest, ListeningOnATakenAddressFails) {
  IoThreads other(1);
  HttpServer second(other, routes_, ServerOptions{});
  const Status status = second.start("127.0.0.1:" + std::to_string(port_));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.message().rfind("listen tcp 127.0.0.1:" + std::to_string(port_) + ": bind: ", 0), 0u)
      << status.message();
  EXPECT_FALSE(second.start("nonsense").ok());
  EXPECT_FALSE(second.start("127.0.0.1:70000").ok());
}

}  // namespace
}  // namespace varnel
