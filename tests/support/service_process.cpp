#include "support/service_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace varnel::testing {

namespace {

// A socket bound on loopback to `port` (0: whichever the kernel offers),
// or -1 when the port is taken. Without SO_REUSEADDR, so that a
// connection that still lingers on the port counts as taking it.
int bindLoopback(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  ::close(fd);
  return -1;
}

unsigned short portTheKernelOffers() {
  const int fd = bindLoopback(0);
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool nothingHolds(unsigned short port) {
  const int fd = bindLoopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The lowest port the kernel gives outgoing connections (and bind(0)).
unsigned lowestEphemeralPort() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0;
  return range >> low ? low : 32768;
}

}  // namespace

unsigned short freePort() {
  // A port that bind(0) offers is one the kernel also gives outgoing
  // connections: closed again, it can be taken by any test's client or any
  // service's database connection before the service binds it, and on two
  // CPUs with tests run two at a time it was. So ports come from below that
  // range, where only listeners go; each test process starts at a place of
  // its own and never hands out a port twice, and each port is checked free.
  constexpr unsigned kFirst = 10000;
  static std::mutex mutex;
  static unsigned handedOut = 0;
  static const unsigned low = lowestEphemeralPort();
  const std::lock_guard lock(mutex);
  if (low > kFirst + 1000) {
    const unsigned span = low - kFirst;
    const unsigned start = static_cast<unsigned>(::getpid()) * 7919u % span;
    for (int attempt = 0; attempt < 256; ++attempt) {
      const auto port = static_cast<unsigned short>(kFirst + (start + handedOut++) % span);
      if (nothingHolds(port)) return port;
    }
  }
  // Where that range is too narrow, what the kernel offers, each port once:
  // it may offer a port it offered a moment ago, before anybody bound it.
  static std::set<unsigned short> given;
  for (int attempt = 0; attempt < 64; ++attempt) {
    const unsigned short port = portTheKernelOffers();
    if (given.insert(port).second) return port;
  }
  return portTheKernelOffers();
}

std::string makeTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base ? base : "/tmp") + "/varnel-test-XXXXXX";
  // mkdtemp() writes the chosen name over the X's, so it needs a buffer it can change. Failure
  // gives an empty string.
  char* made = ::mkdtemp(pattern.data());
  return made ? std::string(made) : std::string();
}

// A file that does not exist reads as empty, so output can be polled before the child has created
// it.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::unique_ptr<ServiceProcess> ServiceProcess::start(Options options) {
  std::unique_ptr<ServiceProcess> process(new ServiceProcess());
  process->workDir_ = options.workDir.empty() ? makeTempDir() : options.workDir;
  const std::string logDir = makeTempDir();
  process->stdoutPath_ = logDir + "/stdout";
  process->stderrPath_ = logDir + "/stderr";

  std::vector<std::string> argv{options.program};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  std::vector<std::string> envp;
  if (!options.env.count("PATH")) envp.emplace_back("PATH=/usr/local/bin:/usr/bin:/bin");
  for (const auto& [name, value] : options.env) envp.push_back(name + "=" + value);
  if (!options.env.count("UBSAN_OPTIONS")) {
    // The sanitized build lets the type check recover so that it can be
    // suppressed; halting keeps its reports fatal all the same.
    std::string ubsan = "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1";
    if (options.maxOpenFiles > 0) {
      // A process run out of descriptors on purpose: before UBSan checks an
      // object's type it makes sure the vtable is readable by writing it
      // into a pipe, and with no descriptor left for the pipe it reports a
      // type error that is not there. Its other checks, and
      // AddressSanitizer's, stay on.
      const std::string suppressions = logDir + "/ubsan.supp";
      std::ofstream(suppressions) << "vptr:*\n";
      ubsan += ":suppressions=" + suppressions;
    }
    envp.push_back(std::move(ubsan));
  }

  if (options.stderrIsJournal) {
    // The child opens the file again without making a new one: the same inode.
    const int made = ::open(process->stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    struct stat status {};
    if (made >= 0 && ::fstat(made, &status) == 0) {
      envp.push_back("JOURNAL_STREAM=" + std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino));
    }
    if (made >= 0) ::close(made);
  }

  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(process->stdoutPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = options.stderrFd >= 0 ? options.stderrFd
                                          : ::open(process->stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    const int nothing = ::open("/dev/null", O_RDONLY);
    ::dup2(nothing, 0);
    for (const int spare : {out, err, nothing}) {
      if (spare > 2) ::close(spare);
    }
    if (::chdir(process->workDir_.c_str()) != 0) ::_exit(127);
    if (options.maxOpenFiles > 0) {
      const rlimit limit{static_cast<rlim_t>(options.maxOpenFiles), static_cast<rlim_t>(options.maxOpenFiles)};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (options.softOpenFiles > 0) {
      rlimit limit{};
      ::getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = static_cast<rlim_t>(options.softOpenFiles);
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (options.cpus > 0) {
      cpu_set_t given;
      if (::sched_getaffinity(0, sizeof given, &given) == 0) {
        cpu_set_t kept;
        CPU_ZERO(&kept);
        for (int cpu = 0, left = options.cpus; cpu < CPU_SETSIZE && left > 0; ++cpu) {
          if (CPU_ISSET(cpu, &given)) {
            CPU_SET(cpu, &kept);
            --left;
          }
        }
        ::sched_setaffinity(0, sizeof kept, &kept);
      }
    }
    std::vector<char*> rawArgs;
    for (auto& arg : argv) rawArgs.push_back(arg.data());
    rawArgs.push_back(nullptr);
    std::vector<char*> rawEnv;
    for (auto& entry : envp) rawEnv.push_back(entry.data());
    rawEnv.push_back(nullptr);
    ::execve(rawArgs[0], rawArgs.data(), rawEnv.data());
    ::_exit(127);
  }
  process->pid_ = pid;
  return process;
}

ServiceProcess::~ServiceProcess() {
  // A failed fork() leaves -1, and kill(-1) would signal every process the user may signal. Once
  // the child has been reaped its number may belong to another process, hence ended_.
  if (pid_ > 0 && !ended_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

bool ServiceProcess::running() {
  if (ended_) return false;
  int status = 0;
  // Returns 0 while the child runs. An ended child can be reaped only once, so the result is
  // remembered in ended_ and exitStatus_.
  const pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == pid_) {
    ended_ = true;
    if (WIFEXITED(status)) exitStatus_ = WEXITSTATUS(status);
    return false;
  }
  return true;
}

bool ServiceProcess::waitForStdout(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (stdoutText().find(text) != std::string::npos) return true;
    // Read once more, because the child may have written the text between the first look and its
    // end.
    if (!running()) return stdoutText().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::optional<int> ServiceProcess::waitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!running()) return exitStatus_;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

void ServiceProcess::signal(int signalNumber) {
  if (!ended_) ::kill(pid_, signalNumber);
}

std::string ServiceProcess::stdoutText() const { return readFile(stdoutPath_); }
std::string ServiceProcess::stderrText() const { return readFile(stderrPath_); }

std::string ServiceProcess::stderrAfterStart() const {
  std::string text = stderrText();
  // Cuts out the first line that holds each text, with its newline: "x threads: 4\ny\n" becomes
  // "y\n". A text that does not occur is skipped.
  for (const char* startLine : {" threads: ", " config: no folder "}) {
    const std::size_t at = text.find(startLine);
    if (at == std::string::npos) continue;
    std::size_t begin = text.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    std::size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    text.erase(begin, end - begin);
  }
  return text;
}

}  // namespace varnel::testing
