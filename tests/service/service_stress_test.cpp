// The whole service under every route at once: polls plain, gzip and
// conditional, HEAD, scrapes, every API call with good and bad keys,
// refreshes that wait and refreshes that leave, against timer reloads every
// few milliseconds, a database that answers, fails and hangs in turn, and
// a disk that sometimes fails and sometimes hangs, with the operator's page
// and the TLS pair replaced and read again throughout, and the watchdog's
// pings, which stop if an I/O thread or a worker that polls wait for stops
// turning, and a log stream that takes nothing for seconds at a time; with
// a changes table, its reads between loads. Hostile clients too:
// polls that hang up at once, readers that stall, refreshes that send a
// body and leave. It checks that the work the service owes and the memory
// it holds stay within their bounds, and that a patient poll is answered in
// good time throughout. Every route and background task the service has
// belongs here. Meant to run under AddressSanitizer, UndefinedBehavior-
// Sanitizer and ThreadSanitizer; VARNEL_STRESS_SECONDS sets how long. It
// runs over plain HTTP and over TLS, where clients also hang up in the
// middle of a handshake or never finish one.
#include <gtest/gtest.h>


#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "base/bounds.h"
#include "base/contract_texts.h"
#include "base/line_writer.h"
#include "base/log.h"
#include "base/platform.h"
#include "tls/tls_allocator.h"
#include "tls/tls_context.h"
#include "document/bypass.h"
#include "base/utc_time.h"
#include "domains/domain_json.h"
#include "page/page_template.h"
#include "process/certificate_expiry.h"
#include "process/file_reloads.h"
#include "process/service_manager.h"
#include "service/service.h"
#include "support/eventually.h"
#include "support/fake_database.h"
#include "support/fake_disk.h"
#include "support/raw_http.h"
#include "support/service_process.h"
#include "support/test_certificates.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;
using testing::RawResponse;

constexpr int kNames = 8;

// As the start sequence does, before OpenSSL has taken any memory: the
// TLS runs take their record buffers from the per-thread blocks.
const bool recordBlocksInstalled = installTlsAllocator();
std::string poolName(int i) { return "s" + std::to_string(i) + ".example"; }

// A view that answers, fails and hangs in turn, as a database under
// maintenance does. Loads with the same number/4 return the same rows, so
// that loads which change nothing are many. Its changes table keeps rows in
// memory; writes to it fail and hang now and then too, and take effect
// only at their commit.
class TurningDatabase {
 public:
  using Call = testing::FakeDatabase::Call;
  using Does = testing::FakeDatabase::Does;

  TurningDatabase() {
    db_.view = [](std::uint64_t load) {
      std::vector<testing::FakeDatabase::ViewRow> rows;
      if (load % 10 == 8) {
        rows.push_back({"bad.example", "yes\n2026/01/01 00:00:00 api: disable \"x\" from 1.2.3.4: ok"});
        return rows;
      }
      const std::uint64_t version = load / 4;
      for (int i = 0; i < kNames; ++i) {
        if ((version + static_cast<std::uint64_t>(i)) % 3 != 0) rows.push_back({poolName(i), i % 2 ? "1" : "0"});
      }
      rows.push_back({"evil\n    injected: x", "0"});
      return rows;
    };
    db_.fault = [this](const Call& call) { return faultOf(call); };
  }
  DatabaseFactory factory() { return db_.factory(); }
  void failAlways() { failAlways_ = true; }
  void writeHealthily() { writesHealthy_ = true; }
  void stop() { stopping_ = true; }
  // Reads of the changes table on a handle that read no view: between loads.
  std::uint64_t tableReadsAlone() const {
    std::lock_guard lock(readsMutex_);
    return tableReadsAlone_;
  }

 private:
  Status faultOf(const Call& call) {
    if (call.does == Does::kReadView || call.does == Does::kReadTable) {
      std::lock_guard lock(readsMutex_);
      if (call.does == Does::kReadView) viewHandles_.insert(call.handle);
      if (call.does == Does::kReadTable && !viewHandles_.count(call.handle)) ++tableReadsAlone_;
    }
    if (call.does == Does::kWrite) {
      const std::uint64_t write = ++writes_;
      if (writesHealthy_) return Status();
      if (write % 7 == 3) return Status::error("connection reset by peer while writing\n2026/01/01 00:00:00 forged");
      // A write that hangs for a while holds the ones behind it.
      if (write % 29 == 5) hang(100ms);
      return Status();
    }
    if (failAlways_) return Status::error("login failed for user 'varnel'");
    if (call.handle % 10 == 3) {
      return Status::error(call.does == Does::kReadView
                               ? "connection reset by peer\n2026/01/01 00:00:00 api: append \"forged\" from 1.2.3.4: ok"
                               : "the changes table went away");
    }
    // Hangs for a while, as a locked view does.
    if (call.handle % 10 == 6 && call.does == Does::kReadView) hang(300ms);
    return Status();
  }
  void hang(std::chrono::milliseconds length) {
    for (auto waited = 0ms; waited < length && !stopping_; waited += 10ms) std::this_thread::sleep_for(10ms);
  }

  testing::FakeDatabase db_{testing::FakeDatabase::Keep::kNoCalls};
  std::atomic<std::uint64_t> writes_{0};
  mutable std::mutex readsMutex_;
  std::set<std::uint64_t> viewHandles_;  // guarded by readsMutex_
  std::uint64_t tableReadsAlone_ = 0;    // guarded by readsMutex_
  std::atomic<bool> writesHealthy_{false};
  std::atomic<bool> failAlways_{false};
  std::atomic<bool> stopping_{false};
};

std::string post(std::string_view path, std::string_view query, std::string_view body, bool keepAlive = true) {
  return testing::requestBytes("POST", std::string(path) + (query.empty() ? "" : "?" + std::string(query)),
                               keepAlive ? "" : "Connection: close\r\n", body);
}

// Reads carry the read key, as Traefik and Prometheus are set up to send it.
std::string get(std::string_view target, std::string_view extraHeaders = "", std::string_view method = "GET") {
  return testing::requestBytes(method, target, "Authorization: Bearer r3ad\r\n" + std::string(extraHeaders));
}

// The priority the README gives each kind of line in the journal: errors
// for failed reloads and accepts, warnings for hosts left out, closed
// connections, refused refreshes and changes not made, info for the rest.
Priority promisedPriority(std::string_view line) {
  if (line.starts_with(texts::kReloadFailed) || line.starts_with(texts::kAcceptError) ||
      line.starts_with(texts::kTlsReloadFailed) || line.starts_with(texts::kPageTemplateReloadFailed)) {
    return Priority::kError;
  }
  const bool changeNotMade = line.starts_with("api: ") && (line.find(texts::kOutcomeNotWritten) != std::string_view::npos ||
                                                           line.ends_with(texts::kOutcomeTooManyWrites));
  if (line.find(texts::kHostsLeftOut) != std::string_view::npos || line.starts_with(texts::kConnectionsClosed) ||
      line.ends_with(texts::kOutcomeTooManyRefreshes) || changeNotMade) {
    return Priority::kWarning;
  }
  return Priority::kInfo;
}

// The parameter: whether the listener speaks TLS, and where changes last.
enum class Variant { kPlain, kTls, kPlainWithTable };

class ServiceStressTest : public ::testing::TestWithParam<Variant> {
 protected:
  bool tls() const { return GetParam() == Variant::kTls; }
  bool table() const { return GetParam() == Variant::kPlainWithTable; }

  void SetUp() override {
    ServerOptions server;
    // Small pieces: answers go out in many, and documents mostly from their
    // kernel copies (see kernelCopyFrom below).
    server.writePiece = 256;
    platform::ignoreBrokenPipes();  // as the start sequence does
    templateDir_ = testing::makeTempDir();
    putTemplate(kTemplates[0]);
    auto loaded = PageTemplateSource::load(templateDir_ + "/page.html");
    ASSERT_TRUE(loaded) << loaded.error().message();
    pageTemplate_ = std::move(*loaded);
    if (tls()) {
#if defined(__GLIBC__)
      ASSERT_TRUE(recordBlocksInstalled);
#endif
      ASSERT_TRUE(certificates_.made());
      tlsDir_ = testing::makeTempDir();
      putPair("first");
      const TlsFiles files{.certificate = tlsDir_ + "/server.pem", .key = tlsDir_ + "/server.key"};
      auto made = makeTlsContext(files);
      ASSERT_TRUE(made) << made.error().message();
      tls_.emplace(files, std::move(*made));
      server.tls = &*tls_;
    }
    service_ = std::make_unique<Service>(
        ServiceConfig{.changesTable = table() ? std::optional<ChangeTableName>(ChangeTableName{"vqcluster", "changes"})
                                              : std::nullopt,
                      // Read whenever no load is asked for: loads come every
                      // few milliseconds here.
                      .changesReadEvery = std::chrono::milliseconds(0),
                      .readKey = "r3ad",
                      .api = {.key = "k3y",
                              .configDir = "cfg/",
                              .maxWaitingRefreshes = kMaxWaitingRefreshes,
                              .maxOwedFiles = kMaxOwedFiles,
                              .replica = "stress",
                              .maxWaitingWrites = kMaxWaitingWrites},
                      .ruleSuffix = bypassRuleSuffix({"10.0.0.0/8"}),
                      .ioThreads = 2,
                      .oldAnswerBudget = kOldAnswerBudget,
                      .unfinishedRequestBudget = kUnfinishedRequestBudget,
                      // Every document, small as they are here, is sent
                      // from its kernel copy over plain connections.
                      .kernelCopyFrom = 1,
                      .server = server,
                      .pageTemplate = pageTemplate_.get()},
        ServiceEnv{.openDatabase = database_.factory(), .disk = &disk_, .clock = &clock_, .log = [this](Priority priority, std::string_view line) {
                     const std::string written = formatLogLine(0, line);
                     std::unique_lock lock(logMutex_);
                     ++logLines_;
                     if (priority != promisedPriority(line)) {
                       badLines_.push_back("priority " + std::to_string(static_cast<int>(priority)) + ": " + written);
                     }
                     // Nothing from outside may end a line early.
                     if (written.find('\n') != written.size() - 1) badLines_.push_back(written);
                     // Nor does the key, from the query or the header.
                     if (written.find("k3y") != std::string::npos) badLines_.push_back(written);
                     lock.unlock();
                     logWriter_.write(written);
                   }});
    ASSERT_TRUE(service_->loadFirst().ok());
    ASSERT_TRUE(service_->start(3ms, "127.0.0.1:0").ok());
    port_ = service_->server().localEndpoint().port();
    // The maintenance page speaks plain HTTP whatever the main listener speaks.
    ASSERT_TRUE(service_->startPage("127.0.0.1:0").ok());
    pagePort_ = service_->pageServer()->localEndpoint().port();
    if (tls()) {
      ASSERT_TRUE(testing::speakTlsTo(port_, certificates_.pem("ca")));
    }
    serving_ = std::thread([this] { service_->run(); });
    // The watchdog's pings, which come only while every I/O thread, and
    // every worker that polls wait for, turns.
    watchdog_.emplace(
        service_->contexts(), kWatchdogPeriod,
        [this](const char* state) {
          if (std::string_view(state) != "WATCHDOG=1") return;
          std::lock_guard lock(pingMutex_);
          pings_.push_back(std::chrono::steady_clock::now());
        },
        service_->workersPollsWaitFor());
    watchdog_->ready();
    disk_.failEvery(5);
  }
  void TearDown() override {
    testing::speakPlainTo(port_);
    database_.stop();
    service_->stop();
    serving_.join();
    watchdog_.reset();
    service_.reset();
  }

  static constexpr std::size_t kMaxWaitingRefreshes = 8;
  static constexpr std::size_t kOldAnswerBudget = 256 * 1024;
  // Less than the stalled heads hold (24 connections at once of 64 KiB).
  static constexpr std::size_t kUnfinishedRequestBudget = 512 * 1024;
  static constexpr std::size_t kMaxOwedFiles = 4;
  static constexpr std::size_t kMaxWaitingWrites = 4;

  // An operator's page, a page that names an unknown placeholder (which
  // keeps the one in use), and another good one, in turn.
  static constexpr std::array<const char*, 3> kTemplates = {
      "<!doctype html><h1>{{name}}</h1><p>{{message}} {{until}} {{retry_after}}</p>",
      "<!doctype html><h1>{{nope}}</h1>",
      "<!doctype html><p>{{host}}, back in {{retry_after}} s</p>"};
  // Replaced whole, as an editor saves.
  void putTemplate(const char* text) const {
    const std::string written = templateDir_ + "/page.html.new";
    std::ofstream(written, std::ios::binary) << text;
    std::filesystem::rename(written, templateDir_ + "/page.html");
  }
  // The TLS pair replaced by a tool that puts the certificate, then the
  // key: between the two the files do not go together.
  void putPair(const std::string& name) const {
    for (const auto& [from, to] : {std::pair{certificates_.pem(name), tlsDir_ + "/server.pem"},
                                   std::pair{certificates_.key(name), tlsDir_ + "/server.key"}}) {
      std::filesystem::copy_file(from, to + ".new", std::filesystem::copy_options::overwrite_existing);
      std::filesystem::rename(to + ".new", to);
    }
  }

  // The longest gap between pings, from the first to `until`.
  std::chrono::steady_clock::duration longestWithoutPing(std::chrono::steady_clock::time_point until) {
    std::lock_guard lock(pingMutex_);
    std::chrono::steady_clock::duration longest{};
    for (std::size_t i = 1; i <= pings_.size(); ++i) {
      const auto next = i < pings_.size() ? std::min(pings_[i], until) : until;
      longest = std::max(longest, next - pings_[i - 1]);
    }
    return longest;
  }

  static constexpr std::chrono::seconds kWatchdogPeriod{2};
  std::optional<ServiceManagerLink> watchdog_;
  std::mutex pingMutex_;
  std::vector<std::chrono::steady_clock::time_point> pings_;  // guarded by pingMutex_
  testing::TestCertificates certificates_;
  std::string templateDir_;
  std::string tlsDir_;
  std::unique_ptr<PageTemplateSource> pageTemplate_;
  std::optional<TlsContextSource> tls_;
  TurningDatabase database_;
  testing::FakeDisk disk_;
  SteadyClock clock_;
  // The log's stream, which takes nothing for stretches, as a console in
  // which someone selects text does; the lines go through the writer that
  // the service's own log has.
  std::mutex streamMutex_;
  std::condition_variable streamLetGo_;
  bool streamHeld_ = false;  // guarded by streamMutex_
  void holdStream(bool held) {
    std::lock_guard lock(streamMutex_);
    streamHeld_ = held;
    streamLetGo_.notify_all();
  }
  LineWriter logWriter_{[this](std::string_view) {
                          std::unique_lock lock(streamMutex_);
                          streamLetGo_.wait(lock, [this] { return !streamHeld_; });
                        },
                        [](std::uint64_t count) { return std::to_string(count) + " dropped\n"; }, 4 * 1024,
                        bounds::kLogWait};
  std::unique_ptr<Service> service_;
  std::thread serving_;
  std::string keyedDocument() const {
    const auto r = testing::exchange(port_, get("/traefik", "Connection: close\r\n"));
    return r && r->status() == 200 ? r->body : "<no answer>";
  }

  unsigned short port_ = 0;
  unsigned short pagePort_ = 0;
  std::mutex logMutex_;
  int logLines_ = 0;
  std::vector<std::string> badLines_;
};

#ifdef __linux__
// The memfds this process holds.
int kernelCopiesHeld() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec).string().starts_with("/memfd:")) ++count;
  }
  return count;
}
#endif

// What each kind of request must get back.
enum class Kind { kPoll, kGzipPoll, kConditionalPoll, kHead, kMetrics, kRefresh, kRefreshLeaving, kAppend, kEnable,
                  kDisable, kRevert, kChangeLeaving, kWrongKey, kUnkeyedRead, kNotFound, kPollLeaving, kStalledReader, kRefreshFlooding, kBrokenHandshake,
                  kStalledHandshake, kStatusFile, kStatusSites, kStatusState, kStatusSitesLeaving, kPollWithBody, kStalledHead, kPageVisit, kPageSlowVisitor, kCount };

bool wellFormed(Kind kind, const RawResponse& r, bool withTable, std::string* why) {
  const auto expect = [&](bool ok, std::string text) {
    if (!ok) *why = text + ": " + r.statusLine + "\n" + r.body.substr(0, 200);
    return ok;
  };
  switch (kind) {
    case Kind::kPoll:
    case Kind::kPollWithBody:
      return expect(r.status() == 200 && r.body.starts_with("\nhttp:\n  middlewares:\n") &&
                        r.body.find("maintenance-router-" + std::string(maintenanceHost)) != std::string::npos &&
                        r.header("ETag").has_value(),
                    "poll");
    case Kind::kGzipPoll:
      return expect(r.status() == 200 && r.header("Content-Encoding") == "gzip" && r.body.size() > 18 &&
                        r.body.starts_with("\x1f\x8b"),
                    "gzip poll");
    case Kind::kConditionalPoll:
      return expect((r.status() == 304 && r.body.empty()) || (r.status() == 200 && r.body.starts_with("\nhttp:")),
                    "conditional poll");
    case Kind::kHead:
      return expect(r.status() == 200 && r.body.empty() && r.header("Content-Length").has_value(), "HEAD");
    case Kind::kMetrics:
      return expect(r.status() == 200 && r.body.find("varnel_sites{state=\"enabled\"} ") != std::string::npos &&
                        r.body.find("varnel_reloads_total{result=\"ok\"} ") != std::string::npos,
                    "metrics");
    case Kind::kRefresh:
      return expect(r.status() == 200 ||
                        (r.status() == 500 && r.body.size() > 1 && r.body.ends_with("\n")) ||
                        (r.status() == 503 && r.body.starts_with("too many refreshes")),
                    "refresh");
    case Kind::kAppend:
    case Kind::kEnable:
    case Kind::kDisable:
    case Kind::kRevert:
      // With a table, a write the database did not take, or one past the queue, is told;
      // and a disable whose near end passed while it was on its way is refused as such.
      return expect((r.status() == 200 && r.body.empty()) ||
                        (withTable && r.status() == 503 &&
                         (r.body.starts_with("the change was not made: ") || r.body.starts_with("too many changes"))) ||
                        (kind == Kind::kDisable && r.status() == 400 && r.body.starts_with("bad until: ") &&
                         r.body.find(" has passed (it is ") != std::string::npos),
                    "change");
    case Kind::kWrongKey:
      return expect(r.status() == 400 && r.body == "noa\n", "wrong key");
    case Kind::kUnkeyedRead:
      return expect(r.status() == 401 && r.body == "unauthorized\n" && r.header("WWW-Authenticate").has_value(),
                    "read without the read key");
    case Kind::kNotFound:
      return expect(r.status() == 404 && r.body == "404 page not found\n", "not found");
    case Kind::kStatusFile:
      return expect(r.status() == 200 && !r.body.empty() &&
                        r.header("Content-Security-Policy").value_or("").starts_with("default-src 'none';"),
                    "status page file");
    case Kind::kStatusSites:
      return expect(r.status() == 200 && r.header("ETag").has_value() &&
                        (r.header("Content-Encoding") == "gzip" ? r.body.starts_with("\x1f\x8b")
                                                                : r.body.starts_with("{\"sites\":[{\"name\":")),
                    "status list");
    case Kind::kStatusState:
      return expect(r.status() == 200 && r.body.starts_with("{\"version\":") && r.body.ends_with("}}"), "status state");
    case Kind::kPageVisit:
      return expect(r.status() == 503 && r.header("Cache-Control") == "no-store" &&
                        (r.body.starts_with("<!doctype html>") || r.body.starts_with("{")),
                    "maintenance page");
    default:
      return false;
  }
}

// The start of a TLS handshake: a handshake record holding a ClientHello.
constexpr std::string_view kHandshakeStart("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);

TEST_P(ServiceStressTest, EveryRouteAtOnceAgainstReloadsFailuresAndHangs) {
  const char* configured = std::getenv("VARNEL_STRESS_SECONDS");
  const auto seconds = std::chrono::seconds(configured ? std::atoi(configured) : 6);
  const auto deadline = std::chrono::steady_clock::now() + seconds;
  std::array<std::atomic<int>, static_cast<std::size_t>(Kind::kCount)> answered{};
  std::atomic<int> malformed{0};
  std::mutex whyMutex;
  std::string firstWhy;

  // Refreshes wait for loads, which hang at times: they have clients of their own.
  const auto client = [&](unsigned seed, bool refresher) {
    // What floods and stalls comes from 127.0.0.2, and the rest from an
    // address of each client's own: the budgets shed the flood's own
    // connections, and not the patient client's on 127.0.0.1. Over TLS each
    // handshake counts 48 KiB and each record in progress 20 KiB, so six
    // clients behind one address could together hold more than a fair share.
    const std::string ownAddress = "127.0.0." + std::to_string(10 + seed % 100);
    testing::ConnectingFrom wellBehaved(ownAddress.c_str());
    std::mt19937 random(seed);
    std::string etag = "\"none\"";
    const std::string flood(128 * 1024, 'x');
    std::array<std::unique_ptr<RawConnection>, 4> stalledReaders;
    std::array<std::unique_ptr<RawConnection>, 4> stalledHandshakes;
    std::array<std::unique_ptr<RawConnection>, 4> stalledHeads;
    auto connection = std::make_unique<RawConnection>(port_);
    for (int round = 0; round < 200000 && std::chrono::steady_clock::now() < deadline; ++round) {
      auto kind = static_cast<Kind>(random() % static_cast<unsigned>(Kind::kCount));
      const bool refresh = kind == Kind::kRefresh || kind == Kind::kRefreshLeaving || kind == Kind::kRefreshFlooding;
      if (refresher) kind = std::array{Kind::kRefresh, Kind::kRefreshLeaving, Kind::kRefreshFlooding}[random() % 3];
      if (!refresher && refresh) continue;
      const std::string name = poolName(static_cast<int>(random() % kNames));
      std::string request;
      bool noBody = false;
      switch (kind) {
        case Kind::kPoll: request = get("/traefik"); break;
        case Kind::kPollWithBody:
          // Any method is answered, and a body it has no use for is dropped.
          request = get("/traefik", "Content-Length: " + std::to_string(flood.size() / 2) + "\r\n", "PUT") +
                    flood.substr(0, flood.size() / 2);
          break;
        case Kind::kGzipPoll: request = get("/traefik", "Accept-Encoding: gzip\r\n"); break;
        case Kind::kConditionalPoll: request = get("/traefik", "If-None-Match: " + etag + "\r\n"); break;
        case Kind::kHead: request = get("/traefik", "", "HEAD"); noBody = true; break;
        case Kind::kMetrics: request = get("/metrics"); break;
        case Kind::kRefresh: request = get("/api/refresh?key=k3y"); break;
        case Kind::kRefreshLeaving:
        case Kind::kRefreshFlooding: {
          // Asks, and leaves before the answer; or sends far more first.
          testing::ConnectingFrom hostile("127.0.0.2");
          RawConnection leaving(port_);
          leaving.send(get("/api/refresh?key=k3y") + (kind == Kind::kRefreshFlooding ? flood : ""));
          ++answered[static_cast<std::size_t>(kind)];
          continue;
        }
        case Kind::kPollLeaving:
        case Kind::kStatusSitesLeaving: {
          // Asks for the document, or the status page's list, and hangs up
          // at once, while the list changes.
          testing::ConnectingFrom hostile("127.0.0.2");
          RawConnection leaving(port_);
          leaving.send(get(kind == Kind::kPollLeaving ? "/traefik" : "/status/sites",
                           random() % 2 ? "Accept-Encoding: gzip\r\n" : ""));
          ++answered[static_cast<std::size_t>(kind)];
          continue;
        }
        case Kind::kBrokenHandshake: {
          // Starts a handshake and hangs up in the middle of it.
          testing::ConnectingFrom hostile("127.0.0.2");
          RawConnection leaving(port_, RawConnection::Layer::kBytes);
          leaving.send(std::string(kHandshakeStart) + std::string(random() % 64, 'h'));
          ++answered[static_cast<std::size_t>(kind)];
          continue;
        }
        case Kind::kStalledHandshake: {
          // Starts a handshake and never finishes it.
          testing::ConnectingFrom hostile("127.0.0.2");
          auto stalled = std::make_unique<RawConnection>(port_, RawConnection::Layer::kBytes);
          stalled->send(kHandshakeStart.substr(0, 1 + random() % kHandshakeStart.size()));
          stalledHandshakes[random() % stalledHandshakes.size()] = std::move(stalled);
          ++answered[static_cast<std::size_t>(kind)];
          continue;
        }
        case Kind::kStalledHead: {
          // Sends most of a long head, and nothing more for a while.
          testing::ConnectingFrom hostile("127.0.0.2");
          auto stalled = std::make_unique<RawConnection>(port_);
          stalled->send("GET /traefik HTTP/1.1\r\nHost: varnel\r\nX-Pad: " + flood.substr(0, 40 * 1024));
          stalledHeads[random() % stalledHeads.size()] = std::move(stalled);
          ++answered[static_cast<std::size_t>(kind)];
          continue;
        }
        case Kind::kStalledReader: {
          // Asks for the document and reads nothing for a while.
          testing::ConnectingFrom hostile("127.0.0.2");
          auto stalled = std::make_unique<RawConnection>(port_);
          stalled->send(get("/traefik"));
          stalledReaders[random() % stalledReaders.size()] = std::move(stalled);
          ++answered[static_cast<std::size_t>(kind)];
          continue;
        }
        case Kind::kAppend:
          request = post("/api/append", "key=k3y",
                         R"({"name":")" + name + R"(","hosts":[")" + name + R"(","h)" + std::to_string(round) +
                             R"(.example"],"enable":)" + (random() % 2 ? "true" : "false") + "}");
          break;
        case Kind::kEnable: {
          // The key as a bearer token.
          const std::string body = R"({"name":")" + name + R"("})";
          request = "POST /api/enable HTTP/1.1\r\nHost: varnel\r\nAuthorization: Bearer k3y\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
          break;
        }
        case Kind::kDisable: {
          // Some end while everything runs, and the service wakes for them.
          const std::string until = formatRfc3339(std::chrono::system_clock::now() + std::chrono::milliseconds(30 + random() % 200));
          request = post("/api/disable", "key=k3y",
                         R"({"name":")" + name + R"(")" + (random() % 2 ? R"(,"until":")" + until + R"(")" : "") +
                             R"(,"message":"back\nsoon \u202e"})");
          break;
        }
        case Kind::kRevert: request = post("/api/revert", "key=k3y", R"({"name":")" + name + R"("})"); break;
        case Kind::kChangeLeaving: {
          // Asks for a change and leaves before its answer, while writes queue.
          testing::ConnectingFrom hostile("127.0.0.2");
          RawConnection leaving(port_);
          leaving.send(post("/api/disable", "key=k3y", R"({"name":")" + name + R"("})"));
          ++answered[static_cast<std::size_t>(kind)];
          continue;
        }
        case Kind::kWrongKey: {
          static const char* const kPaths[] = {"/api/refresh", "/api/append", "/api/enable", "/api/disable"};
          request = post(kPaths[random() % 4], random() % 2 ? "key=wrong" : "", R"({"name":"x"})");
          if (random() % 2) request.insert(request.find("\r\n") + 2, "Authorization: Bearer k3y-not\r\n");
          break;
        }
        case Kind::kUnkeyedRead: {
          static const char* const kReads[] = {"/traefik", "/metrics", "/status", "/status/sites"};
          const char* path = kReads[random() % 4];
          request = std::string("GET ") + path + " HTTP/1.1\r\nHost: varnel\r\n" +
                    (random() % 2 ? "Authorization: Bearer k3y-not\r\n" : "") + "\r\n";
          break;
        }
        case Kind::kNotFound: request = get("/nothing/here"); break;
        case Kind::kPageVisit:
        case Kind::kPageSlowVisitor: {
          // A visitor of a site in maintenance, any path and method, on the page's own listener.
          // Now and then an upload past the API's body limit, which the page reads and drops.
          const std::string upload = random() % 8 ? "" : std::string(bounds::kBodyBytes + 1, 'u');
          const std::string visit = std::string(random() % 2 ? "GET" : "POST") + " /cart/" + std::to_string(round) +
                                    " HTTP/1.1\r\nHost: " + (random() % 3 ? name : std::string("nobody.example")) +
                                    (random() % 2 ? "\r\nAccept: application/json" : "") +
                                    "\r\nContent-Length: " + std::to_string(upload.size()) + "\r\n\r\n" + upload;
          if (kind == Kind::kPageSlowVisitor) {
            // Sends half a head and leaves it there.
            testing::ConnectingFrom hostile("127.0.0.2");
            auto stalled = std::make_unique<RawConnection>(pagePort_, RawConnection::Layer::kBytes);
            stalled->send(visit.substr(0, visit.size() / 2) + "X-Pad: " + flood.substr(0, 20 * 1024));
            stalledHeads[random() % stalledHeads.size()] = std::move(stalled);
            ++answered[static_cast<std::size_t>(kind)];
            continue;
          }
          if (random() % 4 == 0) {
            // Leaves at once, while the list changes: a wait for the version's index goes with it.
            testing::ConnectingFrom hostile("127.0.0.2");
            RawConnection leaving(pagePort_, RawConnection::Layer::kBytes);
            leaving.send(visit);
            ++answered[static_cast<std::size_t>(kind)];
            continue;
          }
          RawConnection page(pagePort_, RawConnection::Layer::kBytes);
          if (!page.send(visit)) {
            ++malformed;
            continue;
          }
          const auto answer = page.readResponse();
          std::string why;
          if (!answer || !wellFormed(kind, *answer, table(), &why)) {
            ++malformed;
            std::lock_guard lock(whyMutex);
            if (firstWhy.empty()) firstWhy = answer ? why : "no answer from the maintenance page";
            continue;
          }
          ++answered[static_cast<std::size_t>(kind)];
          continue;
        }
        case Kind::kStatusFile: {
          static const char* const kFiles[] = {"/status", "/status/status.js", "/status/status.css", "/status/icon.svg"};
          request = get(kFiles[random() % 4]);
          break;
        }
        case Kind::kStatusSites: request = get("/status/sites", random() % 2 ? "Accept-Encoding: gzip\r\n" : ""); break;
        case Kind::kStatusState:
          // The page's own call, with the API key (told the failure text) or without.
          request = random() % 2 ? get("/status/state")
                                 : "GET /status/state HTTP/1.1\r\nHost: varnel\r\nAuthorization: Bearer k3y\r\n\r\n";
          break;
        default: continue;
      }
      if (!connection->send(request)) {
        connection = std::make_unique<RawConnection>(port_);
        if (!connection->send(request)) {
          ++malformed;
          continue;
        }
      }
      const auto response = connection->readResponse(noBody);
      std::string why;
      if (!response || !wellFormed(kind, *response, table(), &why)) {
        ++malformed;
        std::lock_guard lock(whyMutex);
        if (firstWhy.empty()) firstWhy = response ? why : "no answer to kind " + std::to_string(static_cast<int>(kind));
        connection = std::make_unique<RawConnection>(port_);
        continue;
      }
      ++answered[static_cast<std::size_t>(kind)];
      if (kind == Kind::kPoll) etag = response->header("ETag").value_or(etag);
      if (response->header("Connection") == "close") connection = std::make_unique<RawConnection>(port_);
    }
  };
  // The disk hangs now and then, as a stalled network folder does.
  std::thread hangingDisk([&] {
    for (int i = 0; i < 10000 && std::chrono::steady_clock::now() < deadline; ++i) {
      disk_.hold();
      std::this_thread::sleep_for(i % 2 ? 150ms : 20ms);
      disk_.release();
      std::this_thread::sleep_for(100ms);
    }
  });
  // A patient proxy polls throughout, and must always be answered in time.
  std::atomic<std::int64_t> slowestPollMs{0};
  std::atomic<int> patientPolls{0};
  std::thread patient([&] {
    RawConnection connection(port_);
    for (int i = 0; i < 100000 && std::chrono::steady_clock::now() < deadline; ++i) {
      const auto start = std::chrono::steady_clock::now();
      if (!connection.send(get("/traefik"))) break;
      const auto r = connection.readResponse(false, 10s);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      if (!r || r->status() != 200) break;
      ++patientPolls;
      if (took.count() > slowestPollMs) slowestPollMs = took.count();
      std::this_thread::sleep_for(20ms);
    }
  });
  // A patient client on the tests' own address, beside the flood from
  // 127.0.0.2: a handshake and a head that take their time, a refresh
  // with a large head that waits on the loads, and a poll read slowly.
  // Each stays within its share of every budget, and is served.
  std::array<std::atomic<int>, 3> patientServed{};
  std::atomic<int> patientRefused{0};
  std::string patientWhy;  // guarded by whyMutex
  std::thread patientClient([&] {
    const auto refused = [&](std::string why) {
      ++patientRefused;
      std::lock_guard lock(whyMutex);
      if (patientWhy.empty()) patientWhy = std::move(why);
    };
    const std::string slowHead = get("/traefik", "X-Pad: " + std::string(8 * 1024, 'p') + "\r\n");
    for (int i = 0; i < 1000 && std::chrono::steady_clock::now() < deadline; ++i) {
      switch (i % 3) {
        case 0: {
          const auto pause = [] { std::this_thread::sleep_for(300ms); };
          std::unique_ptr<RawConnection> slow =
              tls() ? std::make_unique<RawConnection>(port_, pause) : std::make_unique<RawConnection>(port_);
          const bool sent = slow->connected() && slow->send(slowHead.substr(0, slowHead.size() / 2));
          pause();
          const auto r = sent && slow->send(slowHead.substr(slowHead.size() / 2)) ? slow->readResponse() : std::nullopt;
          if (!r || r->status() != 200) refused("a slow handshake and head were not served: " + (r ? r->statusLine : std::string("no answer")));
          else ++patientServed[0];
          break;
        }
        case 1: {
          RawConnection waiting(port_);
          waiting.send("GET /api/refresh?key=k3y HTTP/1.1\r\nHost: varnel\r\nCookie: " + std::string(1536, 'c') + "\r\n\r\n");
          const auto r = waiting.readResponse(false, 20s);
          std::string why;
          if (!r || !wellFormed(Kind::kRefresh, *r, table(), &why)) refused("a refresh with a large head: " + why);
          else ++patientServed[1];
          break;
        }
        default: {
          testing::ConnectingFrom ours("127.0.0.1", 4096);
          RawConnection reader(port_);
          reader.send(get("/traefik"));
          const auto r = reader.readResponseSlowly(512, 2ms);
          std::string why;
          if (!r || !wellFormed(Kind::kPoll, *r, table(), &why)) refused("a poll read slowly: " + why);
          else ++patientServed[2];
          break;
        }
      }
    }
  });
  // The bounds, sampled while everything runs.
  Service::Backlog most;
  std::thread monitor([&] {
    for (int i = 0; i < 100000 && std::chrono::steady_clock::now() < deadline; ++i) {
      const Service::Backlog now = service_->backlog();
      most.refreshesWaiting = std::max(most.refreshesWaiting, now.refreshesWaiting);
      most.filesOwed = std::max(most.filesOwed, now.filesOwed);
      most.writesWaiting = std::max(most.writesWaiting, now.writesWaiting);
      most.oldAnswerBytes = std::max(most.oldAnswerBytes, now.oldAnswerBytes);
      most.unfinishedRequestBytes = std::max(most.unfinishedRequestBytes, now.unfinishedRequestBytes);
      most.pollsWaiting = std::max(most.pollsWaiting, now.pollsWaiting);
      // Reloads asked for by a signal, beside the timer's and the API's.
      if (i % 50 == 0) service_->requestReload("SIGHUP");
      std::this_thread::sleep_for(1ms);
    }
  });

  // The operator's page, and over TLS the pair, are replaced throughout and
  // read again on signals and when they change; some do not load.
  std::atomic<int> filesReloaded{0}, filesRefused{0};
  const auto reloadsOf = [&](auto& source) {
    return FileReloads::Files{.reload = [&source] { return source.reload(); },
                              .reloadIfChanged = [&source] { return source.reloadIfChanged(); },
                              .tell = [&](const Status& outcome) { ++(outcome.ok() ? filesReloaded : filesRefused); }};
  };
  FileReloads pageReloads(reloadsOf(*pageTemplate_), 2ms);
  std::optional<FileReloads> tlsReloads;
  // The certificate's expiry, looked at after each look at the pair, as
  // the start sequence does, while scrapes read it too.
  CertificateExpiryWarnings expiryWarnings;
  std::atomic<int> expiriesRead{0};
  if (tls()) {
    FileReloads::Files files = reloadsOf(*tls_);
    files.looked = [&] {
      const auto expiry = tls_->certificateExpiry();
      if (expiry) ++expiriesRead;
      (void)expiryWarnings.check(expiry, std::chrono::system_clock::now());
    };
    tlsReloads.emplace(std::move(files), 2ms);
  }
  std::thread replacing([&] {
    for (int i = 1; i < 100000 && std::chrono::steady_clock::now() < deadline; ++i) {
      putTemplate(kTemplates[static_cast<std::size_t>(i) % kTemplates.size()]);
      if (tls()) putPair(i % 2 ? "second" : "first");
      if (i % 4 == 0) {
        pageReloads.request();
        if (tlsReloads) tlsReloads->request();
      }
      std::this_thread::sleep_for(7ms);
    }
  });

  // The log's stream takes nothing for longer than the watchdog waits, and
  // then takes lines again for a while, in turn.
  std::thread holdingLog([&] {
    for (int i = 0; i < 1000 && std::chrono::steady_clock::now() < deadline; ++i) {
      std::this_thread::sleep_for(500ms);
      holdStream(true);
      std::this_thread::sleep_until(std::min(std::chrono::steady_clock::now() + kWatchdogPeriod + 500ms, deadline));
      holdStream(false);
    }
  });

  std::vector<std::thread> clients;
  for (unsigned i = 0; i < 6; ++i) clients.emplace_back(client, 1000 + i, i < 2);
  for (auto& c : clients) c.join();
  holdingLog.join();
  replacing.join();
  hangingDisk.join();
  patient.join();
  patientClient.join();
  monitor.join();
  disk_.release();

  // No I/O thread stopped turning for as long as systemd waits for a ping.
  EXPECT_LT(longestWithoutPing(std::chrono::steady_clock::now()), kWatchdogPeriod);
  EXPECT_GT(filesReloaded.load(), 0);
  EXPECT_GT(filesRefused.load(), 0);
  if (tls()) {
    EXPECT_GT(expiriesRead.load(), 0) << "the certificate's expiry was never read";
  }
  if (table()) {
    EXPECT_GT(database_.tableReadsAlone(), 0u) << "the table was never read between loads";
  }
  EXPECT_GT(patientPolls.load(), 0);
  EXPECT_LT(slowestPollMs.load(), 3000) << "a patient poll waited behind the hostile clients";
  EXPECT_EQ(patientRefused.load(), 0) << patientWhy;
  for (const auto& served : patientServed) EXPECT_GT(served.load(), 0);
  // The API's refreshes, at most one of the timer's, and at most one for
  // the signals, however many came.
  EXPECT_LE(most.refreshesWaiting, kMaxWaitingRefreshes + 2);
  EXPECT_LE(most.filesOwed, kMaxOwedFiles);
  EXPECT_LE(most.writesWaiting, kMaxWaitingWrites);
  EXPECT_LE(most.oldAnswerBytes, kOldAnswerBudget);
  EXPECT_LE(most.unfinishedRequestBytes, kUnfinishedRequestBudget);
  EXPECT_GT(most.unfinishedRequestBytes, 0u) << "no stalled head was counted";
  // One poll at most waits for each connection, and the clients hold a few
  // dozen at once (polls that hung up are gone once the server sees the
  // close); the check below that none is left is the strong one.
  EXPECT_LE(most.pollsWaiting, 200u);
  // Clients gone, nothing is owed: no poll, refresh or file waits, and no
  // connection is left open on either listener.
  const auto connectionsLeft = [&] {
    return service_->server().openConnections() + service_->pageServer()->openConnections();
  };
  EXPECT_TRUE(testing::eventually([&] {
    const Service::Backlog left = service_->backlog();
    return left.pollsWaiting == 0 && left.filesOwed == 0 && left.unfinishedRequestBytes == 0 &&
           left.writesWaiting == 0 && connectionsLeft() == 0;
  })) << "polls waiting " << service_->backlog().pollsWaiting << ", files owed " << service_->backlog().filesOwed
      << ", unfinished request bytes " << service_->backlog().unfinishedRequestBytes << ", connections "
      << connectionsLeft();

  EXPECT_EQ(malformed.load(), 0) << firstWhy;
#ifdef __linux__
  // The current document's kernel copy is held, over plain connections only.
  EXPECT_EQ(kernelCopiesHeld() > 0, !tls());
#endif
  std::string counts;
  for (const auto& count : answered) counts += std::to_string(count.load()) + " ";
  std::printf("answers by kind: %s\n", counts.c_str());
  for (std::size_t k = 0; k < answered.size(); ++k) EXPECT_GT(answered[k].load(), 0) << "kind " << k << " never answered";
  {
    std::lock_guard lock(logMutex_);
    EXPECT_TRUE(badLines_.empty()) << badLines_.front();
    EXPECT_GT(logLines_, 0);
  }
  // What waited for the stream comes out once it takes lines again.
  EXPECT_TRUE(logWriter_.flush(10s));

  // The files hold the last state: with the view failing, the list stays,
  // and two changes of each name race on a healthy disk.
  database_.failAlways();
  database_.writeHealthily();
  disk_.failEvery(0);
  const auto settled = testing::exchange(port_, post("/api/refresh", "key=k3y", "", false));
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->status(), 500);  // every load before it has ended
  std::vector<std::thread> racers;
  for (int writer = 0; writer < 2; ++writer) {
    racers.emplace_back([&, writer] {
      for (int i = 0; i < kNames; ++i) {
        const std::string name = poolName(i);
        const auto r = testing::exchange(port_, post("/api/append", "key=k3y",
                                                     R"({"name":")" + name + R"(","hosts":["w)" + std::to_string(writer) +
                                                         "." + name + R"("],"enable":true})",
                                                     false));
        EXPECT_TRUE(r && r->status() == 200) << name;
      }
    });
  }
  for (auto& r : racers) r.join();
  // However many changes the failing loads have not read, a name's latest
  // alone waits for the next load.
  EXPECT_LE(service_->changes().unseenOwnChanges(), static_cast<std::size_t>(kNames));
  const auto files = disk_.files();
  const Snapshot list = service_->domains().snapshot();
  for (int i = 0; i < kNames; ++i) {
    const std::string name = poolName(i);
    const auto record = std::find_if(list->begin(), list->end(), [&](const auto& d) { return d->name == name; });
    ASSERT_NE(record, list->end()) << name;
    ASSERT_TRUE(files.contains("cfg/" + name + ".json")) << name;
    EXPECT_EQ(files.at("cfg/" + name + ".json"), encodeDomain(**record)) << name;
  }

  // A hung disk holds up no change: more changes than there are I/O threads
  // are made and seen at once, while only their answers wait.
  disk_.hold();
  std::vector<std::unique_ptr<RawConnection>> changers;
  // With a table, no more than may wait for the database at once.
  const int changes = table() ? static_cast<int>(kMaxWaitingWrites) : 8;
  for (int i = 0; i < changes; ++i) {
    changers.push_back(std::make_unique<RawConnection>(port_));
    const std::string name = "hung" + std::to_string(i) + ".example";
    ASSERT_TRUE(changers.back()->send(
        post("/api/append", "key=k3y", R"({"name":")" + name + R"(","hosts":[")" + name + R"("],"enable":true})")));
  }
  EXPECT_TRUE(testing::eventually([&] {
    const std::string document = keyedDocument();
    for (int i = 0; i < changes; ++i) {
      if (document.find("Host(`hung" + std::to_string(i) + ".example`)") == std::string::npos) return false;
    }
    return true;
  })) << keyedDocument();
  EXPECT_LE(service_->backlog().filesOwed, kMaxOwedFiles);
  disk_.release();
  for (auto& changer : changers) {
    const auto answer = changer->readResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status(), 200);
  }

  // And it still serves.
  const auto last = testing::exchange(port_, get("/traefik", "Connection: close\r\n"));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status(), 200);
}

INSTANTIATE_TEST_SUITE_P(Transports, ServiceStressTest,
                         ::testing::Values(Variant::kPlain, Variant::kTls, Variant::kPlainWithTable),
                         [](const ::testing::TestParamInfo<Variant>& info) {
                           return info.param == Variant::kTls ? "Tls" : info.param == Variant::kPlain ? "Plain" : "PlainWithTable";
                         });

}  // namespace
}  // namespace varnel
