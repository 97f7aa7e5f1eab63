// The few calls that differ between POSIX systems and Windows live behind
// this header, so that the rest of the code stays portable.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/cpu_count.h"
#include "base/status.h"

namespace varnel::platform {

// The variable's value, or nullopt when it is not set at all (set to the
// empty text is a value).
std::optional<std::string> lookupEnv(const char* name);

enum class StandardStream { kOutput, kError };

// Writes UTF-8 text to standard output or standard error and flushes it. A
// Windows console gets it through WriteConsoleW, since it would show UTF-8
// bytes in its own code page; a file or a pipe, and every stream elsewhere,
// gets the bytes as they are.
void writeStandard(StandardStream stream, std::string_view text);

// The machine's name, or "localhost" when it has none that can be read.
std::string hostName();

// Broken-down local time; thread-safe.
std::tm localTime(std::time_t t);

// Broken-down UTC time; thread-safe.
std::tm utcTime(std::time_t t);


#ifdef _WIN32
// Text between the service, which holds it in UTF-8, and Windows' wide calls,
// which take and give UTF-16: the narrow ones would use the ANSI code page.
std::wstring toWide(std::string_view utf8);
std::string fromWide(std::wstring_view wide);
#endif

// The file system's name for a path held in UTF-8, as every setting and site
// name is: on Windows its UTF-16 form, which the narrow calls would instead
// read in the ANSI code page and garble; elsewhere the bytes as they are.
std::filesystem::path fileSystemPath(const std::string& utf8);

// Replaces the file at `path` with `content` so that no reader ever sees it
// half-written: the text goes to a temporary file in the same folder, which
// is then renamed over the target. The file gets the permissions 0644 where
// the file system has such permissions. The folder is never created.
// A name already taken in the folder (a leftover of an earlier process) is
// passed over for the next. On Windows the file's name is taken as it is,
// a device's name (con.example.com) or a path past MAX_PATH included, a
// name holding a colon, which would name a stream of another file, is
// refused, and a rename that another program's open handle refuses is tried
// again for about a second: the call may then block that long.
Status writeFileAtomically(const std::string& path, std::string_view content);
// Whether `path` names a folder (through links); false on any error.
bool isFolder(const std::string& path);

// The temporary name the next write to `path` tries first.
std::string nextTemporaryPath(const std::string& path);

// The IDNA ASCII form ("xn--...") of a host name with non-ASCII letters, or
// nullopt when it does not convert (a NUL anywhere in it included). UTS #46,
// nontransitional, as browsers ask for hosts: libidn2 where there is one,
// the ICU that Windows carries, and IdnToAscii on Windows without one.
std::optional<std::string> idnaToAscii(std::string_view host);

// The machine's CPUs, the process's affinity, and the CPU quotas of its
// cgroup and the cgroups above it (Linux; none elsewhere), as ioThreadsFor
// takes them.
CpuLimits readCpuLimits();

// What the process uses of the machine, as Prometheus's process_* metrics
// tell it; what the system does not tell is unset. Cheap enough for every
// scrape on an I/O thread: a few small reads, no walk over descriptors.
struct ProcessUsage {
  double cpuSeconds = 0;  // user and system, since the process started
  std::optional<std::uint64_t> residentBytes;
  std::optional<std::uint64_t> virtualBytes;
  std::optional<std::uint64_t> maxOpenFiles;  // the soft limit
  std::optional<std::chrono::system_clock::time_point> started;
};
ProcessUsage processUsage();

// Makes a write to a connection the peer has closed fail with an error
// instead of ending the process (SIGPIPE on POSIX systems). Libraries such
// as database drivers write to sockets of their own.
void ignoreBrokenPipes();

// Raises the soft limit on open files to the hard one, as far as the system
// allows, so that every idle connection a client holds open does not take a
// place the proxy's polls need. Nothing on systems without such limits.
void raiseOpenFileLimit();

// Until something else takes them (the graceful stop), SIGINT and SIGTERM
// end the process at once with exit status 0: a stop asked for while the
// service waits for its first load takes no wait. SIGHUP, which would end
// the process, is remembered until the reload on SIGHUP takes it.
void exitOnStopSignals();

// Whether a SIGHUP came since exitOnStopSignals and before anything else
// took the signal; forgets it. Never on systems without SIGHUP.
bool takeEarlyHangup();

// Whether standard error is the stream that systemd's JOURNAL_STREAM
// ("device:inode") names, so that lines go to the journal as they are.
bool stderrIsJournal();

// Tells the service manager that started the process (systemd's
// NOTIFY_SOCKET) of a change of state, such as "READY=1"; nothing when no
// manager listens, and on systems without one. Safe from any thread.
void notifyServiceManager(const char* state);

// How often the service manager wants "WATCHDOG=1" at the latest (systemd's
// WATCHDOG_USEC, for this process), or nullopt when it watches nothing.
std::optional<std::chrono::microseconds> watchdogPeriod();

// Bytes copied once into memory that the kernel holds (on Linux a sealed
// memfd), which a socket can then be sent from any number of times without
// another copy through the process. Nothing can change the bytes once made.
// Thread-safe: every member may be called from any thread at once.
class KernelCopy {
 public:
  // Null where the system has no such copy, or when it cannot be made now
  // (no memory, no descriptor left): the caller sends its own bytes.
  static std::shared_ptr<const KernelCopy> of(std::string_view bytes);
  ~KernelCopy();
  KernelCopy(const KernelCopy&) = delete;
  KernelCopy& operator=(const KernelCopy&) = delete;

  struct Sent {
    std::size_t bytes = 0;
    int error = 0;  // the system's error number, 0 when bytes were sent
  };
  // Sends at most `count` bytes from `offset` (below the size) to the
  // connected socket, which must be in non-blocking mode: bytes as the
  // socket takes them, or EAGAIN when it takes none now.
  Sent sendTo(std::intptr_t socket, std::uint64_t offset, std::size_t count) const;
  // Sends bytes that go before the copy's (an answer's head) to the same
  // socket, in non-blocking mode, as sendTo; the kernel holds them until
  // the copy's bytes join them, so that both leave in one segment.
  static Sent sendAhead(std::intptr_t socket, const void* bytes, std::size_t count);

  // Whether the socket would take bytes now. A wait for a socket to take
  // bytes again, made after sendTo found it full, is woken by the change;
  // a change that came before the wait was made wakes nobody, and this
  // tells of it.
  static bool socketTakesBytes(std::intptr_t socket);

 private:
  explicit KernelCopy(int file) : file_(file) {}
  const int file_;
};

// Calls `handler` when the console window is closed or the user logs off
// (Windows); elsewhere signals cover this and nothing is installed. The
// process then has a few seconds before the system ends it.
void onConsoleClose(std::function<void()> handler);

}  // namespace varnel::platform
