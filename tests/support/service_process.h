// Starts the service binary as a child process, with its own environment
// and working directory, and reads what it prints.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace varnel::testing {

// A loopback port that nothing holds right now, from below the ports the
// kernel gives outgoing connections; never the same twice in one process.
unsigned short freePort();

// A fresh, empty directory under the system's temporary directory.
std::string makeTempDir();

// The whole file, or the empty text when it cannot be read.
std::string readFile(const std::string& path);

class ServiceProcess {
 public:
  struct Options {
    std::vector<std::string> args = {};            // after the program name
    std::map<std::string, std::string> env = {};   // the whole environment (PATH is added)
    std::string workDir = {};                      // empty: a fresh temporary one
    std::string program = VARNEL_BINARY;
    int maxOpenFiles = 0;                          // 0: inherit the limit
    int softOpenFiles = 0;                         // the soft limit alone; 0: inherit
    int cpus = 0;                                  // the first N CPUs this process may use; 0: all
    bool stderrIsJournal = false;                  // JOURNAL_STREAM names standard error, as systemd sets it
    int stderrFd = -1;                             // standard error, in place of the file stderrText() reads
  };

  static std::unique_ptr<ServiceProcess> start(Options options);
  ~ServiceProcess();

  // Waits until standard output holds `text`; false when the process ended
  // first or the time ran out.
  bool waitForStdout(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits for the process to end; its exit status, or nullopt on time-out
  // or when a signal ended it.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void signal(int signalNumber);

  std::string stdoutText() const;
  std::string stderrText() const;
  // Standard error without the lines the service writes once it listens
  // ("threads: ...", and "config: no folder ..." in a working folder
  // without one), for tests that count the lines of what came after.
  std::string stderrAfterStart() const;
  const std::string& workDir() const { return workDir_; }
  bool running();
  pid_t pid() const { return pid_; }

 private:
  ServiceProcess() = default;

  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
  bool ended_ = false;
  std::string workDir_;
  std::string stdoutPath_;
  std::string stderrPath_;
};

}  // namespace varnel::testing
