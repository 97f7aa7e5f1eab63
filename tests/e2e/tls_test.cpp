// TLS on the listener, against clients that are not ours (curl, Python's
// ssl) and our own for what they cannot show: a kept-alive connection
// across a change of certificate.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>

#include "base/utc_time.h"
#include "support/eventually.h"
#include "support/raw_http.h"
#include "support/service_fixture.h"
#include "support/test_certificates.h"
#include "support/tls_client.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using testing::TlsClient;
namespace fs = std::filesystem;

// The exit status of a shell command, and what it printed.
std::pair<int, std::string> run(const std::string& command) {
  std::string out;
  // Standard error is dropped, so what is returned is standard output alone and can be compared
  // exactly.
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return {-1, ""};
  char chunk[4096];
  while (const std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
  // pclose waits for the command, so it comes after the loop has read to the end of the output;
  // closing earlier could cut the command off while it still writes.
  const int status = ::pclose(pipe);
  // The wait status is not the exit code itself: on Linux an exit with 60 arrives as 15360 (60 *
  // 256), and WEXITSTATUS takes the 60 out. A command ended by a signal gives -1, as does a pipe
  // that could not be opened.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The certificates are made once for the whole suite and shared by its tests, which pick a pair by
// name. SetUp only adds the site: each test starts the service itself, so it can first add rows or
// prepare its own files.
class Tls : public testing::ServiceFixture {
 protected:
  static void SetUpTestSuite() { pki_ = std::make_unique<testing::TestCertificates>(); }
  // Released here and not left to the end of the program, so the certificates are gone before
  // static objects are destroyed.
  static void TearDownTestSuite() { pki_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(pki_->made());
    db_.exec("INSERT INTO domains(d_name, d_tls) VALUES ('site.example', 1)");
  }
  // Both files come from the same pair, so they match. The API key is there because a start
  // without one logs a warning.
  std::map<std::string, std::string> tlsEnv(const std::string& name) const {
    return {{"VARNEL_TLS_CERT", pki_->pem(name)}, {"VARNEL_TLS_KEY", pki_->key(name)}, {"VARNEL_KEY", "k"}};
  }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  // Without a name the client shows no certificate of its own. The CA is passed in both cases,
  // since the client needs it to verify the server.
  TlsClient client(const std::string& name = "") const {
    TlsClient::Options options{.caFile = pki_->pem("ca")};
    if (!name.empty()) options = {.caFile = pki_->pem("ca"), .certFile = pki_->pem(name), .keyFile = pki_->key(name)};
    return TlsClient(port_, options);
  }
  // Whether a request over a new connection is answered with 200.
  bool answers(TlsClient c) {
    if (!c.connected()) return false;
    // A finished handshake is not proof enough: in TLS 1.3 the client can complete its side before
    // the server has judged the client's certificate. A refusal may show only here, when the
    // answer does not come.
    const auto r = c.get("/traefik");
    return r && r->status() == 200;
  }

  static std::unique_ptr<testing::TestCertificates> pki_;
};

std::unique_ptr<testing::TestCertificates> Tls::pki_;

TEST_F(Tls, ServesHttpsOnlyAndTellsPlainHttpToUseIt) {
  ASSERT_TRUE(startService(tlsEnv("first")));
  const std::string banner = service_->stdoutText();
  // The banner prints these two settings in plain, unlike VARNEL_KEY: they are paths to files, not
  // the secrets themselves.
  EXPECT_NE(banner.find("VARNEL_TLS_CERT:  " + pki_->pem("first") + "\nVARNEL_TLS_KEY:  " + pki_->key("first") + "\n"),
            std::string::npos) << banner;
  EXPECT_EQ(banner.find("VARNEL_TLS_CLIENT_CA"), std::string::npos);

  const auto [curlStatus, document] = run("curl -sS --cacert " + pki_->pem("ca") + " " + url("/traefik"));
  EXPECT_EQ(curlStatus, 0);
  EXPECT_TRUE(testing::routesIn(document, "site.example")) << document;
  const auto [pythonStatus, printed] = run(
      "/usr/bin/python3 -c \"import ssl, sys, urllib.request; "
      "c = ssl.create_default_context(cafile=sys.argv[1]); "
      "r = urllib.request.urlopen(sys.argv[2], context=c); print(r.status, r.headers['Content-Type'])\" " +
      pki_->pem("ca") + " " + url("/metrics"));
  EXPECT_EQ(pythonStatus, 0);
  EXPECT_EQ(printed, "200 text/plain; version=0.0.4; charset=utf-8\n");

  // Requests one after another on one connection.
  TlsClient kept = client();
  ASSERT_TRUE(kept.connected()) << kept.error();
  // The certificate's common name equals the name of its pair, which is how the tests on changed
  // files tell which pair is being served.
  EXPECT_EQ(kept.peerCommonName(), "first");
  for (int i = 0; i < 3; ++i) {
    const auto r = kept.get("/traefik");
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status(), 200);
    EXPECT_TRUE(testing::routesIn(r->body, "site.example"));
  }

  // Plain HTTP gets a plain answer, and the connection closes.
  testing::RawConnection plain(port_);
  ASSERT_TRUE(plain.send(testing::getRequest("/traefik")));
  // Reads until the service closes the connection, so the comparison covers the whole answer and
  // shows that nothing follows it.
  EXPECT_EQ(plain.readAll(5s),
            "HTTP/1.0 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
            "Client sent an HTTP request to an HTTPS server.\n");
}

// The test pairs expire two days after they are made: near enough for the
// line at start, and /metrics tells the very time the certificate holds.
TEST_F(Tls, ACertificateNearItsExpiryIsToldAtStartAndInTheMetrics) {
  const auto [status, printed] = run("openssl x509 -noout -enddate -dateopt iso_8601 -in " + pki_->pem("first"));
  ASSERT_EQ(status, 0);
  // "notAfter=2027-01-06 08:31:25Z"
  ASSERT_EQ(printed.rfind("notAfter=", 0), 0u) << printed;
  // "notAfter=" is 9 characters long and the time after it 20, which leaves out the newline. Index
  // 10 is the space between date and time; a 'T' there turns "2027-01-06 08:31:25Z" into the RFC
  // 3339 form that the log line uses as well.
  std::string iso = printed.substr(9, 20);
  iso[10] = 'T';
  const auto expiry = parseRfc3339(iso);
  ASSERT_TRUE(expiry) << printed;

  auto env = tlsEnv("first");
  env["VARNEL_INTERVAL"] = "200ms";  // the files are looked at as often
  ASSERT_TRUE(startService(env));
  EXPECT_TRUE(testing::eventually(
      [&] {
        // Slightly less than two days are left by the time the service looks, and only whole days
        // count: 47 hours give "in 1 day".
        return service_->stderrText().find(" tls: the certificate in use expires at " + iso + ", in 1 day\n") !=
               std::string::npos;
      },
      5s, 50ms))
      << service_->stderrText();
  TlsClient c = client();
  const auto metrics = c.get("/metrics");
  ASSERT_TRUE(metrics);
  // The metric is in whole seconds since 1970: 2027-01-06T08:31:25Z is 1799224285. The newlines
  // around the searched line keep a longer number from matching.
  const std::string seconds = std::to_string(std::chrono::system_clock::to_time_t(*expiry));
  EXPECT_NE(metrics->body.find("\nvarnel_tls_certificate_expiry_timestamp_seconds " + seconds + "\n"), std::string::npos)
      << metrics->body;
  // Told once, not at every look at the files.
  std::this_thread::sleep_for(1500ms);
  const std::string err = service_->stderrText();
  // The first and the last occurrence being the same means there is exactly one; that there is one
  // at all was established above.
  EXPECT_EQ(err.find("expires at"), err.rfind("expires at")) << err;
}

// A connection counts once from its accept to its close: in its handshake,
// and then in its session.
TEST_F(Tls, AConnectionCountsOnceInItsHandshakeAndItsSession) {
  ASSERT_TRUE(startService(tlsEnv("first")));
  TlsClient c = client();
  ASSERT_TRUE(c.connected()) << c.error();
  // Asks over the connection `c` already has, so asking adds nothing to the count: `c` itself is
  // the 1 expected below. A new connection per question would count itself.
  const auto connections = [&] {
    const auto metrics = c.get("/metrics");
    if (!metrics) return std::string("no answer");
    const std::string name = "varnel_http_connections{listener=\"main\"} ";
    const auto at = metrics->body.find(name);
    // Cuts out what stands between the name and the end of its line. The name is 41 characters
    // long, so with `at` 100 and the newline at 142 the length is 142 - 100 - 41 = 1, one digit.
    return at == std::string::npos ? std::string("none")
                                   : metrics->body.substr(at + name.size(), metrics->body.find('\n', at) - at - name.size());
  };
  EXPECT_EQ(connections(), "1");
  {
    testing::RawConnection waiting(port_, testing::RawConnection::Layer::kBytes);  // its handshake not begun
    ASSERT_TRUE(waiting.connected());
    TlsClient other = client();
    ASSERT_TRUE(other.connected());
    // The three are `c`, the one that has not begun its handshake and the one in its session.
    // Counting a connection again when its session begins would give more than 3.
    EXPECT_TRUE(testing::eventually([&] { return connections() == "3"; }, 5s, 20ms)) << connections();
  }
  // Both connections of the block are closed at its end, but the service learns of that a little
  // later, hence the wait.
  EXPECT_TRUE(testing::eventually([&] { return connections() == "1"; }, 5s, 20ms)) << connections();
}

// A large answer leaves in records gathered per send; a reader that reads
// nothing for a while fills the socket, so that sends stop part way and go
// on when it drains (4 MB: more than the kernel's buffers take at once).
TEST_F(Tls, ALargeAnswerReachesASlowReaderWhole) {
  // 20000 rows make the document pass the 4,000,000 bytes checked below, at a little over 200
  // bytes a site. They go in before the service starts, so its first load has them.
  db_.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
           "INSERT INTO domains(d_name, d_tls) SELECT 'slow-' || i || '.example', i % 2 FROM n");
  ASSERT_TRUE(startService(tlsEnv("first")));
  const auto [curlStatus, fast] = run("curl -sS --cacert " + pki_->pem("ca") + " " + url("/traefik") + " | sha256sum");
  ASSERT_EQ(curlStatus, 0);
  // The receive buffer is made small before connecting, and nothing is read for half a second, so
  // the service's sends have to stop part way. The script prints the status and body length, then
  // the hash in the form sha256sum uses for its standard input.
  const auto [pythonStatus, slow] = run(
      "/usr/bin/python3 -c \"import hashlib, socket, ssl, sys, time\n"
      "c = ssl.create_default_context(cafile=sys.argv[1])\n"
      "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)\n"
      "s.connect(('127.0.0.1', int(sys.argv[2]))); t = c.wrap_socket(s, server_hostname='127.0.0.1')\n"
      "t.sendall(b'GET /traefik HTTP/1.1\\r\\nHost: varnel\\r\\nConnection: close\\r\\n\\r\\n'); data = b''; time.sleep(0.5)\n"
      "while chunk := t.recv(65536):\n"
      "  data += chunk\n"
      "head, _, body = data.partition(b'\\r\\n\\r\\n'); print(head.split()[1].decode(), len(body))\n"
      "sys.stdout.write(hashlib.sha256(body).hexdigest() + '  -\\n')\" " +
      pki_->pem("ca") + " " + std::to_string(port_));
  ASSERT_EQ(pythonStatus, 0) << slow;
  // Keeps its newline, so the rest of the output starts right at the hash. For "200 4123456\n" the
  // first four characters are the status and a space, and stoul reads the length from there up to
  // the newline.
  const auto firstLine = slow.substr(0, slow.find('\n') + 1);
  EXPECT_EQ(firstLine.substr(0, 4), "200 ") << slow;
  EXPECT_GT(std::stoul(firstLine.substr(4)), 4'000'000u) << slow;
  // Equal hashes show that the slow reader got the same bytes as curl, with none lost, doubled or
  // out of order where sends were resumed.
  EXPECT_EQ(slow.substr(firstLine.size()), fast);
}

TEST_F(Tls, WithAClientCaOnlyItsClientsGetIn) {
  auto env = tlsEnv("first");
  env["VARNEL_TLS_CLIENT_CA"] = pki_->pem("ca");
  ASSERT_TRUE(startService(env));
  EXPECT_NE(service_->stdoutText().find("VARNEL_TLS_CLIENT_CA:  " + pki_->pem("ca") + "\n"), std::string::npos);

  EXPECT_TRUE(answers(client("client")));
  EXPECT_FALSE(answers(client()));               // no certificate
  EXPECT_FALSE(answers(client("otherclient")));  // one another CA signed

  // The body is thrown away and only the status code printed, so a success is exactly exit status
  // 0 with "200".
  const std::string curl = "curl -sS -o /dev/null -w '%{http_code}' --cacert " + pki_->pem("ca") + " ";
  EXPECT_EQ(run(curl + "--cert " + pki_->pem("client") + " --key " + pki_->key("client") + " " + url("/traefik")),
            std::make_pair(0, std::string("200")));
  EXPECT_NE(run(curl + url("/traefik")).first, 0);
}

// Taking a CA out of the client CAs revokes its clients: once the files
// are read again, a connection made before is served no more, and the
// other CA's clients are not disturbed.
TEST_F(Tls, AClientWhoseCaIsTakenOutIsServedNoMoreOnItsOpenConnection) {
  const std::string dir = testing::makeTempDir();
  const auto putClientCas = [&](const std::vector<std::string>& cas) {
    {
      // The inner block closes the stream, and with it writes out what is buffered, before the
      // file is renamed.
      std::ofstream out(dir + "/new.pem");
      for (const std::string& ca : cas) out << std::ifstream(pki_->pem(ca)).rdbuf();
    }
    // A rename within one directory swaps the file in one step, so the service reads either the
    // old list or the new one, never half of one.
    fs::rename(dir + "/new.pem", dir + "/clients.pem");
  };
  putClientCas({"ca", "otherca"});
  auto env = tlsEnv("first");
  env["VARNEL_TLS_CLIENT_CA"] = dir + "/clients.pem";
  // An interval this long rules out the timed look at the files, so only the SIGHUP below can
  // bring in the new list.
  env["VARNEL_INTERVAL"] = "1h";
  ASSERT_TRUE(startService(env));
  TlsClient revoked = client("client");
  TlsClient kept = client("otherclient");
  ASSERT_TRUE(revoked.connected() && kept.connected()) << revoked.error() << kept.error();
  // Both connections are served once before the change, so a refusal later comes from the new list
  // and not from the handshake.
  ASSERT_EQ(revoked.get("/traefik")->status(), 200);
  ASSERT_EQ(kept.get("/traefik")->status(), 200);

  putClientCas({"otherca"});
  service_->signal(SIGHUP);
  // Waits until new connections of this client are refused, the sign that the new list is in use.
  // Checking the open connection before that could still find it served.
  ASSERT_TRUE(testing::eventually([&] { return !answers(client("client")); }, 5s, 50ms));
  EXPECT_FALSE(revoked.get("/traefik"));  // closed, not answered
  const auto stillServed = kept.get("/traefik");
  ASSERT_TRUE(stillServed);
  EXPECT_EQ(stillServed->status(), 200);
  EXPECT_TRUE(answers(client("otherclient")));
}

TEST_F(Tls, ANewPairIsTakenOnHangupAndWhenTheFilesChange) {
  const std::string dir = testing::makeTempDir();
  const auto put = [&](const std::string& certificate, const std::string& key) {
    // Replaced whole, as certificate tools do.
    fs::copy_file(pki_->pem(certificate), dir + "/new.pem", fs::copy_options::overwrite_existing);
    fs::copy_file(pki_->key(key), dir + "/new.key", fs::copy_options::overwrite_existing);
    // The two files change one after the other, so a look in between can find a certificate and a
    // key that do not match. Such a pair is refused and the one in use stays until a later look.
    fs::rename(dir + "/new.pem", dir + "/server.pem");
    fs::rename(dir + "/new.key", dir + "/server.key");
  };
  put("first", "first");
  ASSERT_TRUE(startService({{"VARNEL_TLS_CERT", dir + "/server.pem"},
                            {"VARNEL_TLS_KEY", dir + "/server.key"},
                            {"VARNEL_KEY", "k"},
                            {"VARNEL_INTERVAL", "1s"}}));
  TlsClient old = client();
  ASSERT_TRUE(old.connected()) << old.error();
  ASSERT_EQ(old.peerCommonName(), "first");

  put("second", "second");
  service_->signal(SIGHUP);
  // Each try opens a new connection, since one already open goes on showing the pair it began
  // with.
  EXPECT_TRUE(testing::eventually([&] { return client().peerCommonName() == "second"; }, 5s, 50ms));
  const auto stillServed = old.get("/traefik");  // the open connection keeps its pair
  ASSERT_TRUE(stillServed);
  EXPECT_EQ(stillServed->status(), 200);

  // A pair that does not go together is refused; the one in use stays.
  put("first", "second");
  service_->signal(SIGHUP);
  EXPECT_TRUE(testing::eventually(
      [&] {
        return service_->stderrText().find(
                   " tls: reload failed: the key does not match the certificate; the pair in use stays\n") !=
               std::string::npos;
      },
      5s, 50ms))
      << service_->stderrText();
  // The certificate file now holds "first", so "second" here proves that the service goes on with
  // the pair in memory and took neither half of the refused one.
  EXPECT_EQ(client().peerCommonName(), "second");

  // Without a signal, a change is seen within the interval.
  put("first", "first");
  // Only the key differs from the refused files, so a change in the key file alone must be
  // noticed. Five seconds leave room for several looks at an interval of 1s.
  EXPECT_TRUE(testing::eventually([&] { return client().peerCommonName() == "first"; }, 5s, 100ms));
  EXPECT_NE(service_->stderrText().find(" tls: certificate and key reloaded\n"), std::string::npos);
  EXPECT_EQ(service_->stderrText().find("BEGIN"), std::string::npos);  // no file's contents in the log
}

TEST_F(Tls, SettingsThatDoNotLoadStopTheStart) {
  // These starts must fail, so the service is launched directly below instead of through
  // startService(), and the database has to be started by hand.
  ASSERT_TRUE(db_.start());
  const std::string missing = testing::makeTempDir() + "/missing.pem";
  struct Case {
    std::map<std::string, std::string> env;
    std::string fatal;
  };
  // Covers half a pair from either side, a client CA without a pair, unreadable files, a key from
  // another pair and a certificate given where the key belongs. Apart from these, the settings are
  // complete, so nothing else can stop the start.
  const Case cases[] = {
      {{{"VARNEL_TLS_CERT", pki_->pem("first")}}, "invalid TLS settings: VARNEL_TLS_CERT and VARNEL_TLS_KEY go together"},
      {{{"VARNEL_TLS_KEY", pki_->key("first")}}, "invalid TLS settings: VARNEL_TLS_CERT and VARNEL_TLS_KEY go together"},
      {{{"VARNEL_TLS_CLIENT_CA", pki_->pem("ca")}},
       "invalid TLS settings: VARNEL_TLS_CLIENT_CA wants VARNEL_TLS_CERT and VARNEL_TLS_KEY"},
      {{{"VARNEL_TLS_CERT", missing}, {"VARNEL_TLS_KEY", pki_->key("first")}},
       "invalid TLS settings: cannot read the certificate file \"" + missing + "\""},
      {{{"VARNEL_TLS_CERT", pki_->pem("first")}, {"VARNEL_TLS_KEY", pki_->key("second")}},
       "invalid TLS settings: the key does not match the certificate"},
      {{{"VARNEL_TLS_CERT", pki_->pem("first")}, {"VARNEL_TLS_KEY", pki_->pem("first")}},
       "invalid TLS settings: the key file \"" + pki_->pem("first") + "\" holds no usable private key"},
      {{{"VARNEL_TLS_CERT", pki_->pem("first")}, {"VARNEL_TLS_KEY", pki_->key("first")}, {"VARNEL_TLS_CLIENT_CA", missing}},
       "invalid TLS settings: cannot read the client CA file \"" + missing + "\""},
  };
  const std::regex fatalLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n$)");
  for (const auto& c : cases) {
    auto env = c.env;
    env["VARNEL_CNNSTR"] = db_.connectionString();
    env["VARNEL_KEY"] = "k";
    env["VARNEL_LISTEN"] = "127.0.0.1:0";
    auto p = testing::ServiceProcess::start({.env = env});
    ASSERT_EQ(p->waitForExit(), 1) << c.fatal;
    const std::string err = p->stderrText();
    std::smatch match;
    ASSERT_TRUE(std::regex_match(err, match, fatalLine)) << err;
    // The message is compared whole and not as a prefix, so it must name the right setting or file
    // and add nothing after it.
    EXPECT_EQ(match[1].str(), c.fatal);
    EXPECT_EQ(p->stdoutText().find("Server listening"), std::string::npos);
  }
}

}  // namespace
}  // namespace varnel
