// The memory budgets against a real server: slow readers of older answers,
// and unfinished requests, handshakes and records. Each sheds the newest
// connections of the client address that holds the most.
#include "limits/pinned_answers.h"
#include "limits/unfinished_request_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "server/server.h"
#include "tls/tls_context.h"
#include "support/eventually.h"
#include "support/logged_lines.h"
#include "support/raw_http.h"
#include "support/test_certificates.h"

namespace varnel {
namespace {

using testing::RawConnection;
using namespace std::chrono_literals;

// A server of its own on one I/O thread, for tests that give it a budget;
// the budget must be made first, since connections give their share back
// as the contexts let go of them.
struct OwnServer {
  OwnServer(const RouteTable& routes, ServerOptions options)
      : server(contexts, routes, std::move(options)),
        started(server.start("127.0.0.1:0").ok()),
        io([this] { contexts.run(); }) {}
  ~OwnServer() {
    contexts.stop();
    io.join();
  }
  unsigned short port() const { return server.localEndpoint().port(); }

  IoThreads contexts{1};
  HttpServer server;
  bool started;
  std::thread io;
};

// A TLS server with one route, /fast, and a budget for unfinished
// requests; the tests' connections to it speak TLS while it lives.
struct TlsServerWithBudget {
  explicit TlsServerWithBudget(std::size_t budgetBytes) : budget(budgetBytes) {
    if (!certificates.made()) return;
    const TlsFiles files{.certificate = certificates.pem("first"), .key = certificates.key("first")};
    auto made = makeTlsContext(files);
    if (!made) return;
    tls.emplace(files, std::move(*made));
    routes.add(Route{"/fast", {}, answering([](const Request&) {
                       Response r;
                       r.body = "fast";
                       return r;
                     })});
    ServerOptions options;
    options.unfinishedRequests = &budget;
    options.tls = &*tls;
    own.emplace(routes, options);
    ready = own->started && testing::speakTlsTo(own->port(), certificates.pem("ca"));
  }
  ~TlsServerWithBudget() {
    if (own) testing::speakPlainTo(own->port());
  }
  unsigned short port() const { return own->port(); }

  testing::TestCertificates certificates;
  std::optional<TlsContextSource> tls;
  RouteTable routes;
  UnfinishedRequestBudget budget;
  std::optional<OwnServer> own;
  bool ready = false;
};

// Readers that read nothing, one for each version of a large answer, pin
// no more than the budget. What goes is the newest of the client address
// that pins the most: a client reading one old version slowly keeps its
// connection while another address floods, and the newest version's
// readers are left alone. The same whether the body goes from memory or
// from its kernel copy, which is counted once its first send leaves some.
TEST(PinnedAnswersTest, SlowReadersPastTheBudgetAreClosedFromTheClientThatPinsMost) {
  for (const std::size_t kernelCopyFrom : {kNoKernelCopy, kKernelCopyFrom}) {
    SCOPED_TRACE(kernelCopyFrom == kNoKernelCopy ? "from memory" : "from the kernel copy");
    constexpr std::size_t kBody = 8 * 1024 * 1024;
    constexpr std::size_t kBudget = 20 * 1024 * 1024;  // two older versions
    std::atomic<std::uint64_t> generation{0};
    RouteTable routes;
    routes.add(Route{"/versioned", {}, answering([&](const Request&) {
                       Response r;
                       const std::uint64_t g = ++generation;
                       r.shared = shareEntity(SharedEntity{"", std::string(kBody, static_cast<char>('a' + g % 26)), g},
                                              kernelCopyFrom);
                       return r;
                     })});
    testing::LoggedLines lines;
    // Counts a kernel copy's bytes twice: a budget of two older versions.
    PinnedAnswers pinned(kernelCopyFrom == kNoKernelCopy ? kBudget : 2 * kBudget, lines.sink());
    ServerOptions options;
    options.pinned = &pinned;
    OwnServer own(routes, options);
    ASSERT_TRUE(own.started);
    const std::string request = "GET /versioned HTTP/1.1\r\nHost: x\r\n\r\n";

    RawConnection patient(own.port());
    ASSERT_TRUE(patient.send(request));
    ASSERT_TRUE(testing::eventually([&] { return generation == 1; }));
    constexpr int kFlood = 7;
    std::vector<std::unique_ptr<RawConnection>> flood;
    {
      testing::ConnectingFrom other("127.0.0.2");
      for (int i = 0; i < kFlood; ++i) {
        flood.push_back(std::make_unique<RawConnection>(own.port()));
        ASSERT_TRUE(flood.back()->send(request));
        // One at a time, so that the versions come in order.
        ASSERT_TRUE(testing::eventually([&] { return generation == static_cast<std::uint64_t>(i + 2); }));
      }
    }
    // Seven older versions, of which two fit: the patient's, and the flood's first.
    ASSERT_TRUE(testing::eventually([&] { return pinned.closed() == kFlood - 2; })) << pinned.closed();
    EXPECT_LE(pinned.olderBytes(), kernelCopyFrom == kNoKernelCopy ? kBudget : 2 * kBudget);
    EXPECT_TRUE(flood[kFlood - 2]->waitForClose(5s));
    for (auto* reader : {&patient, flood.front().get(), flood.back().get()}) {
      const auto answer = reader->readResponse();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->body.size(), kBody);
    }
    EXPECT_EQ(lines.firstInJournal().rfind("<4>http: closed ", 0), 0u) << lines.firstInJournal();
    flood.clear();
  }
}

// Clients that send most of a large request and stop, each on a
// connection of its own, hold no more request memory than the budget. What
// goes is the newest of the client address that holds the most: a client
// that holds its share is answered once it finishes, however long it took,
// while another address floods; and so are the flood's first.
TEST(UnfinishedRequestBudgetTest, UnfinishedRequestsPastTheBudgetAreClosedFromTheClientThatHoldsMost) {
  constexpr std::size_t kBudget = 1024 * 1024;
  constexpr std::size_t kPiece = 40 * 1024;  // each connection's buffer grows to 64 KiB
  RouteTable routes;
  routes.add(Route{.path = "/echo",
                   .handle = answering([](const Request& q) {
                     Response r;
                     r.body = std::to_string(q.body.size());
                     return r;
                   }),
                   .keepsBody = true});
  testing::LoggedLines lines;
  UnfinishedRequestBudget budget(kBudget, lines.sink());
  ServerOptions options;
  options.unfinishedRequests = &budget;
  OwnServer own(routes, options);
  ASSERT_TRUE(own.started);

  // A head that does not end, and a chunk line that does not end after a
  // finished head: both wait in the request buffer.
  const std::string unfinished[] = {
      "GET /echo HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(kPiece, 'a'),
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;pad=" + std::string(kPiece, 'b'),
  };
  const std::string endings[] = {"\r\n\r\n", "\r\nx\r\n0\r\n\r\n"};
  RawConnection patient(own.port());
  ASSERT_TRUE(patient.send(unfinished[0]));
  ASSERT_TRUE(testing::eventually([&] { return budget.bytesOf("127.0.0.1") > kPiece; }));
  constexpr int kFlood = 24;  // 1.5 MiB of buffers against a 1 MiB budget
  std::vector<std::unique_ptr<RawConnection>> flood;
  {
    testing::ConnectingFrom other("127.0.0.2");
    for (int i = 0; i < kFlood; ++i) {
      const auto before = std::pair(budget.bytes(), budget.closed());
      flood.push_back(std::make_unique<RawConnection>(own.port()));
      ASSERT_TRUE(flood.back()->send(unfinished[i % 2]));
      // Counted before the next one comes, so that the order is known.
      ASSERT_TRUE(testing::eventually([&] { return std::pair(budget.bytes(), budget.closed()) != before; }));
    }
  }
  // Once every byte is read, the counted memory fits the budget, and no
  // more was closed than it took.
  ASSERT_TRUE(testing::eventually([&] { return budget.closed() > 0 && budget.bytes() > kBudget - 2 * 64 * 1024; }))
      << budget.bytes() << " bytes, " << budget.closed() << " closed";
  EXPECT_LE(budget.bytes(), kBudget);
  EXPECT_LT(budget.closed(), static_cast<std::uint64_t>(kFlood / 2));
  EXPECT_GT(budget.bytesOf("127.0.0.1"), kPiece);
  EXPECT_TRUE(flood.back()->waitForClose(5s));
  EXPECT_TRUE(flood[kFlood - 2]->waitForClose(5s));

  // The patient and the flood's first finish their requests and are answered.
  struct Finishing {
    RawConnection* connection;
    int kind;
    std::string body;
  };
  for (const auto& [connection, kind, body] : {Finishing{&patient, 0, "0"}, Finishing{flood[0].get(), 0, "0"},
                                                Finishing{flood[1].get(), 1, "1"}}) {
    ASSERT_TRUE(connection->send(endings[kind]));
    const auto answer = connection->readResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(answer->body, body);
  }
  EXPECT_EQ(lines.firstInJournal().rfind("<4>http: closed ", 0), 0u) << lines.firstInJournal();
  // Connections that are gone give their memory back.
  flood.clear();
  EXPECT_TRUE(testing::eventually([&] { return budget.bytes() == 0; })) << budget.bytes();
}

// A request read whole is not unfinished: one with a large head that waits
// for its answer is not closed while another client floods the budget.
TEST(UnfinishedRequestBudgetTest, ARequestReadWholeIsNotShedForAnotherClientsFlood) {
  constexpr std::size_t kBudget = 1024 * 1024;
  std::mutex mutex;
  Respond later;  // guarded by mutex
  RouteTable routes;
  routes.add(Route{.path = "/slow", .handle = [&](const Request&, Respond respond) -> Abandon {
                     std::lock_guard lock(mutex);
                     later = std::move(respond);
                     return nullptr;
                   }});
  UnfinishedRequestBudget budget(kBudget);
  ServerOptions options;
  options.unfinishedRequests = &budget;
  OwnServer own(routes, options);
  ASSERT_TRUE(own.started);

  RawConnection patient(own.port());
  ASSERT_TRUE(patient.send("GET /slow HTTP/1.1\r\nHost: x\r\nCookie: " + std::string(1536, 'c') + "\r\n\r\n"));
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(mutex);
    return later != nullptr;
  }));
  // 1.5 MiB of heads that never end against a 1 MiB budget.
  std::vector<std::unique_ptr<RawConnection>> flood;
  for (int i = 0; i < 24; ++i) {
    const auto before = std::pair(budget.bytes(), budget.closed());
    flood.push_back(std::make_unique<RawConnection>(own.port()));
    ASSERT_TRUE(flood.back()->send("GET /slow HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(40 * 1024, 'a')));
    ASSERT_TRUE(testing::eventually([&] { return std::pair(budget.bytes(), budget.closed()) != before; }));
  }
  ASSERT_TRUE(testing::eventually([&] { return budget.closed() > 0; }));
  {
    std::lock_guard lock(mutex);
    Response done;
    done.body = "done";
    // Let go of it too: it holds the connection, which must go before the budget.
    std::exchange(later, nullptr)(std::move(done));
  }
  const auto answer = patient.readResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "done");
  flood.clear();
}

// The same for TLS handshakes that start and stop: OpenSSL holds their
// state until they end, so each counts until then. A client whose
// handshake is slow (an operator choosing a certificate in a prompt) goes
// through while another address starts handshakes and stops.
TEST(UnfinishedRequestBudgetTest, HandshakesThatStopAreClosedAndASlowOneFromAnotherClientGoesThrough) {
  constexpr std::size_t kBudget = 256 * 1024;  // a few handshakes' worth
  TlsServerWithBudget own(kBudget);
  ASSERT_TRUE(own.ready);
  UnfinishedRequestBudget& budget = own.budget;
  const unsigned short port = own.port();

  // A handshake record's start, and a whole hello's worth of bytes.
  const std::string starts[] = {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),
                                std::string("\x16\x03\x01\x40\x00\x01\x00\x3f\xfc\x03\x03", 11) +
                                    std::string(8 * 1024, 'x')};
  constexpr int kStalled = 16;
  std::vector<std::unique_ptr<RawConnection>> stalled;
  RawConnection patient(port, [&] {
    ASSERT_TRUE(testing::eventually([&] { return budget.bytesOf("127.0.0.1") > 0; }));
    testing::ConnectingFrom other("127.0.0.2");
    for (int i = 0; i < kStalled; ++i) {
      const auto before = std::pair(budget.bytes(), budget.closed());
      stalled.push_back(std::make_unique<RawConnection>(port, RawConnection::Layer::kBytes));
      ASSERT_TRUE(stalled.back()->send(starts[i % 2]));
      ASSERT_TRUE(testing::eventually([&] { return std::pair(budget.bytes(), budget.closed()) != before; }));
    }
  });
  ASSERT_EQ(stalled.size(), static_cast<std::size_t>(kStalled));
  ASSERT_TRUE(patient.connected());
  ASSERT_TRUE(patient.send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto answer = patient.readResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "fast");

  EXPECT_LE(budget.bytes(), kBudget);
  EXPECT_GT(budget.bytes(), kBudget / 2);
  EXPECT_GT(budget.closed(), 0u);
  EXPECT_LT(budget.closed(), static_cast<std::uint64_t>(kStalled));
  EXPECT_TRUE(stalled.back()->waitForClose(5s));
  testing::speakPlainTo(port);
  // A finished handshake holds nothing; nor do connections that are gone.
  EXPECT_EQ(budget.bytesOf("127.0.0.1"), 0u);
  stalled.clear();
  EXPECT_TRUE(testing::eventually([&] { return budget.bytes() == 0; })) << budget.bytes();
}

// After the handshake, a record that has not all come holds OpenSSL's
// record buffer until the rest comes: clients that send most of one and
// stop are counted like unfinished heads, and past the budget closed; one
// that sends the rest is answered, and holds nothing after.
TEST(UnfinishedRequestBudgetTest, RecordsThatStopShortAreCountedAndPastTheBudgetClosed) {
  constexpr std::size_t kBudget = 256 * 1024;  // about a dozen record buffers
  TlsServerWithBudget own(kBudget);
  ASSERT_TRUE(own.ready);
  UnfinishedRequestBudget& budget = own.budget;
  const unsigned short port = own.port();

  // A whole request in one full record, sent but its last 16 bytes; its
  // header alone; part of its header.
  const std::string request = "GET /fast HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(16 * 1024 - 100, 'p') + "\r\n\r\n";
  constexpr int kStalled = 24;  // 480 KiB of record buffers against 256 KiB
  std::vector<std::unique_ptr<RawConnection>> stalled;
  std::vector<std::string> rest;
  // Handshakes first: they count while they run.
  for (int i = 0; i < kStalled; ++i) {
    stalled.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(stalled.back()->connected());
  }
  ASSERT_TRUE(testing::eventually([&] { return budget.bytes() == 0; }));
  for (int i = 0; i < kStalled; ++i) {
    const std::string record = stalled[i]->sealRecord(request);
    ASSERT_GT(record.size(), request.size());
    const std::size_t sent = std::array<std::size_t, 3>{record.size() - 16, 5, 3}[i % 3];
    const auto before = std::pair(budget.bytes(), budget.closed());
    ASSERT_TRUE(stalled[i]->sendRaw(std::string_view(record).substr(0, sent)));
    rest.push_back(record.substr(sent));
    ASSERT_TRUE(testing::eventually([&] { return std::pair(budget.bytes(), budget.closed()) != before; }))
        << "connection " << i << " was not counted";
  }
  EXPECT_LE(budget.bytes(), kBudget);
  EXPECT_GT(budget.bytes(), kBudget / 2);
  EXPECT_GT(budget.closed(), 0u);
  EXPECT_LT(budget.closed(), static_cast<std::uint64_t>(kStalled));
  EXPECT_TRUE(stalled.back()->waitForClose(5s));
  for (int i : {0, 1}) {
    ASSERT_TRUE(stalled[i]->sendRaw(rest[i]));
    const auto answer = stalled[i]->readResponse();
    ASSERT_TRUE(answer) << "connection " << i;
    EXPECT_EQ(answer->body, "fast");
  }
  testing::speakPlainTo(port);
  const std::size_t heldByTwoFewer = budget.bytes();
  stalled.clear();
  EXPECT_TRUE(testing::eventually([&] { return budget.bytes() == 0; })) << budget.bytes() << " of " << heldByTwoFewer;
}

}  // namespace
}  // namespace varnel
