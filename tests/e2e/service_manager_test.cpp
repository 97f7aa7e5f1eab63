// What systemd learns through NOTIFY_SOCKET (Type=notify): ready only once
// the service listens, watchdog pings while it serves when asked for them,
// and stopping when a graceful stop begins.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/raw_http.h"
#include "support/service_process.h"
#include "support/tds_database.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using testing::ServiceProcess;

// The service manager's end: a datagram socket that collects what is sent.
class NotifySocket {
 public:
  NotifySocket() : path_(testing::makeTempDir() + "/notify") {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~NotifySocket() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }

  // The next message, or nullopt when none came within `timeout`.
  std::optional<std::string> next(std::chrono::milliseconds timeout = 10s) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buffer[512];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(got));
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

class ServiceManager : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.exec("INSERT INTO domains(d_name, d_tls) VALUES ('site.example', 1)");
    ASSERT_TRUE(db_.start());
    ASSERT_TRUE(manager_.bound());
  }
  std::unique_ptr<ServiceProcess> start(std::map<std::string, std::string> env) {
    env["VARNEL_CNNSTR"] = db_.connectionString();
    env["VARNEL_LISTEN"] = "127.0.0.1:" + std::to_string(port_);
    env["NOTIFY_SOCKET"] = manager_.path();
    return ServiceProcess::start({.env = env});
  }
  // Starts the service and waits for its READY=1, into `ready`. Another
  // test's process may take the port between freePort() and the service's
  // bind; the service then ends without a word, and the next try takes
  // another port.
  std::unique_ptr<ServiceProcess> startReady(const std::map<std::string, std::string>& env,
                                             std::optional<std::string>& ready) {
    std::unique_ptr<ServiceProcess> p;
    ready.reset();
    for (int attempt = 0; attempt < 3 && !ready; ++attempt) {
      if (attempt > 0) port_ = testing::freePort();
      p = start(env);
      for (int wait = 0; wait < 50 && !ready && p->running(); ++wait) ready = manager_.next(200ms);
    }
    return p;
  }

  testing::TdsDatabase db_;
  NotifySocket manager_;
  unsigned short port_ = testing::freePort();
};

TEST_F(ServiceManager, ReadyOnceListeningPingsWhileServingAndStopping) {
  std::optional<std::string> ready;
  auto p = startReady({{"WATCHDOG_USEC", "200000"}}, ready);
  ASSERT_EQ(ready, "READY=1") << p->stderrText();
  // Whoever waits for readiness can connect at once.
  EXPECT_NE(p->stdoutText().find("Server listening at"), std::string::npos);
  EXPECT_TRUE(testing::RawConnection(port_).connected());

  // Pings at half the period, for as long as the service runs.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(manager_.next(1s), "WATCHDOG=1") << i;

  p->signal(SIGTERM);
  std::optional<std::string> message;
  do message = manager_.next(5s);
  while (message == "WATCHDOG=1");
  EXPECT_EQ(message, "STOPPING=1");
  EXPECT_EQ(p->waitForExit(), 0);
}

TEST_F(ServiceManager, NoPingsUnlessAskedAndNothingWhenTheStartFails) {
  std::optional<std::string> ready;
  auto p = startReady({}, ready);
  ASSERT_EQ(ready, "READY=1") << p->stderrText();
  EXPECT_EQ(manager_.next(600ms), std::nullopt);  // three periods of the pings above

  // A second service on the same port cannot listen, and never says it is ready.
  auto failed = start({});
  EXPECT_EQ(failed->waitForExit(), 1);
  EXPECT_EQ(manager_.next(300ms), std::nullopt);

  p->signal(SIGTERM);
  EXPECT_EQ(manager_.next(), "STOPPING=1");
  EXPECT_EQ(p->waitForExit(), 0);
}

}  // namespace
}  // namespace varnel
