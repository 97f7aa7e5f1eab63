#include "base/platform.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>
#include <psapi.h>

#include "base/icu_idna.h"
#include "base/utf8.h"
#else
#include <idn2.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sched.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#endif
#endif
#ifdef VARNEL_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace varnel::platform {

#ifdef _WIN32
std::wstring toWide(std::string_view utf8) {
  const std::u16string wide = utf8::toUtf16(utf8);
  return std::wstring(wide.begin(), wide.end());
}

std::string fromWide(std::wstring_view wide) { return utf8::fromUtf16(std::u16string(wide.begin(), wide.end())); }
#endif

void writeStandard(StandardStream stream, std::string_view text) {
  std::FILE* const file = stream == StandardStream::kOutput ? stdout : stderr;
#ifdef _WIN32
  const HANDLE handle = GetStdHandle(stream == StandardStream::kOutput ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode)) {
    std::fflush(file);  // anything the C library still holds goes first
    const std::wstring wide = toWide(text);
    for (std::size_t at = 0; at < wide.size();) {
      DWORD written = 0;
      const auto count = static_cast<DWORD>(std::min<std::size_t>(wide.size() - at, 16 * 1024));
      if (!WriteConsoleW(handle, wide.data() + at, count, &written, nullptr) || written == 0) break;
      at += written;
    }
    return;
  }
#endif
  std::fwrite(text.data(), 1, text.size(), file);
  std::fflush(file);
}

std::string hostName() {
#ifdef _WIN32
  // The wide call, as for the environment: a name outside the ANSI code
  // page comes out as UTF-8 like every other text.
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(name, &size) || size == 0) return "localhost";
  return fromWide(std::wstring_view(name, size));
#else
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
#endif
}

std::optional<std::string> lookupEnv(const char* name) {
#ifdef _WIN32
  // The wide call, so that values outside the ANSI code page survive.
  const std::wstring wideName = toWide(name);
  SetLastError(ERROR_SUCCESS);
  const DWORD size = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
  if (size == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(size, L'\0');
  const DWORD length = GetEnvironmentVariableW(wideName.c_str(), value.data(), size);
  value.resize(length);
  return fromWide(value);
#else
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
#endif
}

std::tm localTime(std::time_t t) {
  std::tm out{};
#ifdef _WIN32
  localtime_s(&out, &t);
#else
  // Fills the caller's own struct; std::localtime would share one buffer between threads.
  localtime_r(&t, &out);
#endif
  return out;
}

std::tm utcTime(std::time_t t) {
  std::tm out{};
#ifdef _WIN32
  gmtime_s(&out, &t);
#else
  gmtime_r(&t, &out);
#endif
  return out;
}

namespace {

// One counter for the whole process, so that writes running at once in several threads take
// different numbers.
std::atomic<unsigned>& temporaryCounter() {
  static std::atomic<unsigned> counter{0};
  return counter;
}

// The path as UTF-8 text, for messages and callers.
std::string utf8Text(const std::filesystem::path& path) {
#ifdef _WIN32
  return fromWide(path.native());
#else
  return path.string();
#endif
}

#ifdef _WIN32
// The extended-length form (\\?\C:\...) of a file named after a site: with
// it, Windows takes the name as it is. Its usual parsing makes a name whose
// first part is a device's into that device (con.example.com.json is the
// console, nul.example.json the null device) and refuses a path longer than
// MAX_PATH. GetFullPathNameW, and so std::filesystem::absolute, parses the
// same way: the working folder is put in front by hand.
std::filesystem::path extendedLengthPath(const std::filesystem::path& path) {
  std::filesystem::path full = path;
  if (!path.is_absolute()) {
    if (path.has_root_name() || path.has_root_directory()) return path;  // C:x or \x: left to Windows
    std::error_code ec;
    full = std::filesystem::current_path(ec) / path;
    if (ec) return path;
  }
  const std::wstring text = full.lexically_normal().make_preferred().native();
  if (text.rfind(L"\\\\?\\", 0) == 0) return text;
  if (text.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + text.substr(2);
  return L"\\\\?\\" + text;
}
#endif

// The path the file system is handed for a file the service writes.
std::filesystem::path writtenPath(const std::string& path) {
#ifdef _WIN32
  return extendedLengthPath(fileSystemPath(path));
#else
  return fileSystemPath(path);
#endif
}

// A short name of its own, in the target's folder: a name built from the
// target's would not fit where the target's name is near the system's limit.
std::filesystem::path temporaryName(unsigned number) {
#ifdef _WIN32
  const int pid = _getpid();
#else
  const int pid = static_cast<int>(::getpid());
#endif
  return fileSystemPath(".tmp-" + std::to_string(pid) + "-" + std::to_string(number));
}

// The temporary file as messages name it: in the target's folder as given.
std::string shownTemporary(const std::string& path, const std::filesystem::path& name) {
  return utf8Text(fileSystemPath(path).parent_path() / name);
}

// A leftover of an earlier process (one with the same process id, as every
// start in a container has, stopped during a write) may hold a name: so
// many names are tried before a write gives up.
constexpr int kTemporaryNameTries = 64;

#ifdef _WIN32
// Windows refuses to rename over a file, or to rename a file, that another
// program holds open without sharing its deletion: a virus scanner reading
// the temporary file just closed, an indexer or a backup reading the file it
// replaces. Such holders let go within moments, so the rename is tried again
// for about a second, on the disk's thread, before the write fails.
constexpr auto kHeldFileWait = std::chrono::seconds(1);

// Windows' own text for one of its error codes, with the code.
std::string windowsErrorText(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
      reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring wide = length > 0 && text != nullptr ? std::wstring(text, length) : std::wstring();
  if (text != nullptr) LocalFree(text);
  while (!wide.empty() && (wide.back() == L'\r' || wide.back() == L'\n' || wide.back() == L' ' || wide.back() == L'.')) {
    wide.pop_back();
  }
  const std::string code = "Windows error " + std::to_string(error);
  return wide.empty() ? code : fromWide(wide) + " (" + code + ")";
}

// Empty once renamed; otherwise why not.
std::string renameOverHeldFiles(const std::filesystem::path& from, const std::filesystem::path& to) {
  const auto giveUp = std::chrono::steady_clock::now() + kHeldFileWait;
  auto pause = std::chrono::milliseconds(10);
  for (;;) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
    const DWORD error = GetLastError();
    const bool held = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
    const auto now = std::chrono::steady_clock::now();
    if (!held) return windowsErrorText(error);
    if (now >= giveUp) return windowsErrorText(error) + ", after a second of tries: another program may hold the file open";
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, giveUp - now));
    pause *= 2;
  }
}
#endif

}  // namespace

std::filesystem::path fileSystemPath(const std::string& utf8) {
#ifdef _WIN32
  return std::filesystem::path(toWide(utf8));
#else
  return std::filesystem::path(utf8);
#endif
}

std::string nextTemporaryPath(const std::string& path) {
  return shownTemporary(path, temporaryName(temporaryCounter().load()));
}

bool isFolder(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(fileSystemPath(path), ec);
}

Status writeFileAtomically(const std::string& path, std::string_view content) {
#ifdef _WIN32
  // On NTFS "a:b.json" is the stream "b.json" of the file "a": the write
  // would succeed and leave no file of the name asked for.
  if (fileSystemPath(path).filename().native().find(L':') != std::wstring::npos) {
    return Status::error("open " + path + ": a colon in a file's name names a stream of another file on Windows");
  }
#endif
  const std::filesystem::path target = writtenPath(path);
  std::filesystem::path temporary;
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < kTemporaryNameTries; ++tries) {
    temporary = target.parent_path() / temporaryName(temporaryCounter()++);
#ifdef _WIN32
    fd = ::_wopen(temporary.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
#endif
    if (fd < 0 && errno != EEXIST) break;
  }
  const int openError = errno;
  const std::string shown = shownTemporary(path, temporary.filename());
  if (fd < 0) return Status::error("open " + shown + ": " + std::strerror(openError));
  const auto removeTemporary = [&] {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
  };
#ifdef _WIN32
  bool ok = true;
  for (std::size_t written = 0; ok && written < content.size();) {
    const int n = ::_write(fd, content.data() + written, static_cast<unsigned>(std::min<std::size_t>(content.size() - written, 1u << 30)));
    ok = n > 0;
    if (ok) written += static_cast<std::size_t>(n);
  }
  // On the disk before it takes the old file's place: a crash never leaves an empty file.
  ok = ok && ::_commit(fd) == 0;
  ok = ::_close(fd) == 0 && ok;
  if (!ok) {
    removeTemporary();
    return Status::error("write " + shown + ": failed");
  }
#else
  const auto failWith = [&](const char* step) {
    const std::string reason = std::strerror(errno);
    ::close(fd);
    removeTemporary();
    return Status::error(std::string(step) + " " + shown + ": " + reason);
  };
  // The mode asked for at open is narrowed by the umask; the file must be 0644 whatever it is.
  if (::fchmod(fd, 0644) != 0) return failWith("chmod");
  for (std::size_t written = 0; written < content.size();) {
    const auto n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failWith("write");
    }
    written += static_cast<std::size_t>(n);
  }
  // On the disk before it takes the old file's place: a crash or a power
  // loss never leaves an empty or half-written file under the name.
  if (::fsync(fd) != 0) return failWith("sync");
  if (::close(fd) != 0) {
    const std::string reason = std::strerror(errno);
    removeTemporary();
    return Status::error("close " + shown + ": " + reason);
  }
#endif
#ifdef _WIN32
  if (const std::string refused = renameOverHeldFiles(temporary, target); !refused.empty()) {
    removeTemporary();
    return Status::error("rename " + shown + ": " + refused);
  }
#else
  std::error_code ec;
  std::filesystem::rename(temporary, target, ec);
  if (ec) {
    removeTemporary();
    return Status::error("rename " + shown + ": " + ec.message());
  }
#endif
  return Status();
}


#ifdef _WIN32
namespace {
std::function<void()>& consoleCloseHandler() {
  static std::function<void()> handler;
  return handler;
}
BOOL WINAPI onConsoleEvent(DWORD event) {
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    if (consoleCloseHandler()) consoleCloseHandler()();
    // Returning ends the process at once: leave the graceful stop its time.
    Sleep(10000);
    return TRUE;
  }
  return FALSE;  // Ctrl+C and Ctrl+Break arrive as signals
}
}  // namespace

void onConsoleClose(std::function<void()> handler) {
  // Stored before the registration, so that an event cannot arrive and find no handler.
  consoleCloseHandler() = std::move(handler);
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}
#else
void onConsoleClose(std::function<void()>) {}
#endif

void raiseOpenFileLimit() {
#ifndef _WIN32
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  // A process may raise its soft limit as far as the hard one without privileges.
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);  // on refusal the old limit stands
#endif
}

namespace {
// _Exit runs no destructors and flushes no streams, and unlike exit it may be called from a signal
// handler.
extern "C" void exitAtOnce(int) { std::_Exit(0); }

// The type the language lets a signal handler write to; anything more than setting a flag has to
// wait for takeEarlyHangup.
volatile std::sig_atomic_t hangupBeforeServing = 0;
extern "C" void rememberHangup(int) { hangupBeforeServing = 1; }
}  // namespace

// SIGINT and SIGTERM end the process with status 0. A hangup would end it too by default, so it
// gets a handler that only notes it.
void exitOnStopSignals() {
  std::signal(SIGINT, exitAtOnce);
  std::signal(SIGTERM, exitAtOnce);
#ifdef SIGHUP
  std::signal(SIGHUP, rememberHangup);
#endif
}

// Reading also clears the flag, so a hangup is reported once, and several that came before the
// call count as one.
bool takeEarlyHangup() {
  const bool came = hangupBeforeServing != 0;
  hangupBeforeServing = 0;
  return came;
}

bool stderrIsJournal() {
#ifdef _WIN32
  return false;
#else
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (!stream) return false;
  unsigned long long device = 0, inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat status {};
  if (::fstat(STDERR_FILENO, &status) != 0) return false;
  // The variable alone proves nothing, as a child process inherits it even when its standard error
  // goes elsewhere. Device and inode must both match the open stream.
  return static_cast<unsigned long long>(status.st_dev) == device &&
         static_cast<unsigned long long>(status.st_ino) == inode;
#endif
}

// The 0 given to sd_notify keeps NOTIFY_SOCKET in the environment, so that later calls still find
// the service manager. Built without systemd, this does nothing.
void notifyServiceManager(const char* state) {
#ifdef VARNEL_HAVE_SYSTEMD
  ::sd_notify(0, state);
#else
  (void)state;
#endif
}

std::optional<std::chrono::microseconds> watchdogPeriod() {
#ifdef VARNEL_HAVE_SYSTEMD
  std::uint64_t microseconds = 0;
  // An answer of 0 means no watchdog and a negative one an error; both end as nullopt.
  if (::sd_watchdog_enabled(0, &microseconds) > 0 && microseconds > 0) {
    return std::chrono::microseconds(microseconds);
  }
#endif
  return std::nullopt;
}

#ifdef __linux__
std::shared_ptr<const KernelCopy> KernelCopy::of(std::string_view bytes) {
  // Sealing has to be allowed when the memory file is made, or adding the seals below would fail.
  const int file = ::memfd_create("varnel-entity", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (file < 0) return nullptr;
  // From here the object owns the descriptor, so the early returns below close it through the
  // destructor.
  std::shared_ptr<const KernelCopy> copy(new KernelCopy(file));
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(file, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing counts as a failure, since trying again could loop for good.
    if (n <= 0) return nullptr;
    done += static_cast<std::size_t>(n);
  }
  // Sealed, the bytes stay what was sent even to a part of this process
  // that writes to a wrong descriptor.
  if (::fcntl(file, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) return nullptr;
  return copy;
}

KernelCopy::~KernelCopy() { ::close(file_); }

// May send fewer bytes than asked; the first value returned says how many. The count must be above
// 0, because sendfile returning 0 is reported as an error.
KernelCopy::Sent KernelCopy::sendTo(std::intptr_t socket, std::uint64_t offset, std::size_t count) const {
  // sendfile moves this local offset and leaves the descriptor's own position alone, so several
  // sends can read one copy at the same time.
  auto at = static_cast<off_t>(offset);
  const ssize_t n = ::sendfile(static_cast<int>(socket), file_, &at, count);
  if (n > 0) return {static_cast<std::size_t>(n), 0};
  if (n == 0) return {0, EIO};  // the copy ends before `offset`: never sent as if it did not
  return {0, errno};
}

KernelCopy::Sent KernelCopy::sendAhead(std::intptr_t socket, const void* bytes, std::size_t count) {
  // MSG_MORE: the next send (the copy's) adds to this segment rather than
  // following it as one of its own.
  const ssize_t n = ::send(static_cast<int>(socket), bytes, count, MSG_MORE | MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n >= 0) return {static_cast<std::size_t>(n), 0};
  return {0, errno};
}

bool KernelCopy::socketTakesBytes(std::intptr_t socket) {
  pollfd descriptor{static_cast<int>(socket), POLLOUT, 0};
  return ::poll(&descriptor, 1, 0) == 1 && (descriptor.revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
}
#else
std::shared_ptr<const KernelCopy> KernelCopy::of(std::string_view) { return nullptr; }
KernelCopy::~KernelCopy() = default;
KernelCopy::Sent KernelCopy::sendTo(std::intptr_t, std::uint64_t, std::size_t) const { return {0, ENOSYS}; }
KernelCopy::Sent KernelCopy::sendAhead(std::intptr_t, const void*, std::size_t) { return {0, ENOSYS}; }
bool KernelCopy::socketTakesBytes(std::intptr_t) { return true; }
#endif

#ifdef __linux__
namespace {

// A missing file and an empty one both give nullopt, which the callers take as no quota at that
// level.
std::optional<std::string> firstLineOf(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

// The quota files of the cgroup at `relative` under `mount`, and of each
// cgroup above it up to the mount's root: a quota anywhere on the way
// limits the process.
void addQuotasUpFrom(const std::string& mount, std::string relative, bool v2, std::vector<std::string>& quotas) {
  while (true) {
    // The root is written as nothing, which avoids a double slash before the file's name.
    const std::string dir = mount + (relative == "/" ? std::string() : relative);
    if (v2) {
      if (auto line = firstLineOf(dir + "/cpu.max")) quotas.push_back(*line);
    } else {
      auto quota = firstLineOf(dir + "/cpu.cfs_quota_us");
      auto period = firstLineOf(dir + "/cpu.cfs_period_us");
      if (quota && period) quotas.push_back(*quota + " " + *period);
    }
    if (relative.empty() || relative == "/") return;
    const std::size_t slash = relative.find_last_of('/');
    // From "/system.slice/varnel.service" the walk goes to "/system.slice" and then "/", which is
    // read as well before the loop ends.
    relative = slash == 0 || slash == std::string::npos ? "/" : relative.substr(0, slash);
  }
}

}  // namespace
#endif

CpuLimits readCpuLimits() {
  CpuLimits limits;
  limits.machine = std::thread::hardware_concurrency();
#ifdef _WIN32
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    unsigned count = 0;
    for (DWORD_PTR bits = process; bits != 0; bits &= bits - 1) ++count;
    limits.affinity = count;
  }
#elif defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) limits.affinity = static_cast<unsigned>(CPU_COUNT(&set));
  // "0::/system.slice/varnel.service" (v2), "4:cpu,cpuacct:/docker/abc" (v1).
  std::ifstream cgroups("/proc/self/cgroup");
  for (std::string line; std::getline(cgroups, line);) {
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (line.starts_with("0::")) {
      addQuotasUpFrom("/sys/fs/cgroup", path, true, limits.quotas);
      continue;
    }
    bool cpu = false;
    for (std::size_t at = 0; at <= controllers.size();) {
      const std::size_t comma = std::min(controllers.find(',', at), controllers.size());
      cpu = cpu || controllers.compare(at, comma - at, "cpu") == 0;
      at = comma + 1;
    }
    if (!cpu) continue;
    for (const std::string& mount : {"/sys/fs/cgroup/" + controllers, std::string("/sys/fs/cgroup/cpu")}) {
      std::error_code missing;
      if (std::filesystem::exists(mount, missing)) {
        addQuotasUpFrom(mount, path, false, limits.quotas);
        break;
      }
    }
  }
#endif
  return limits;
}

#if defined(__linux__)
namespace {
// When the process started: its start in clock ticks after boot
// (/proc/self/stat), set against the time since boot now. Not /proc/stat's
// boot time: a unit with ProcSubset=pid, as the one shipped, hides it.
// Read once.
std::optional<std::chrono::system_clock::time_point> linuxStartTime() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command's name, in parentheses, may hold spaces: the fields count from after it.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  unsigned long long ticks = 0;
  // Fields 3 to 22; the start is the 22nd.
  for (int number = 3; number <= 22 && fields >> field; ++number) {
    if (number == 22) ticks = std::strtoull(field.c_str(), nullptr, 10);
  }
  const long perSecond = ::sysconf(_SC_CLK_TCK);
  timespec sinceBoot{};
  if (ticks == 0 || perSecond <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &sinceBoot) != 0) return std::nullopt;
  const auto now = std::chrono::system_clock::now();
  const double age = static_cast<double>(sinceBoot.tv_sec) + static_cast<double>(sinceBoot.tv_nsec) / 1e9 -
                     static_cast<double>(ticks) / static_cast<double>(perSecond);
  return now - std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(age));
}
}  // namespace
#endif

ProcessUsage processUsage() {
  ProcessUsage usage;
#ifdef _WIN32
  FILETIME created, exited, kernel, user;
  const auto ticks = [](const FILETIME& time) {
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;  // 100 ns
  };
  if (GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) {
    usage.cpuSeconds = static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;
    // FILETIME counts from 1601; Unix time from 1970, 11 644 473 600 s later.
    const auto since1601 = std::chrono::microseconds(ticks(created) / 10);
    usage.started = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since1601 - std::chrono::seconds(11644473600LL)));
  }
  PROCESS_MEMORY_COUNTERS_EX memory{};
  if (K32GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory), sizeof memory)) {
    usage.residentBytes = memory.WorkingSetSize;
    usage.virtualBytes = memory.PrivateUsage;
  }
#else
  rusage self{};
  if (::getrusage(RUSAGE_SELF, &self) == 0) {
    const auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; };
    usage.cpuSeconds = seconds(self.ru_utime) + seconds(self.ru_stime);
  }
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) usage.maxOpenFiles = files.rlim_cur;
#if defined(__linux__)
  // "size resident shared text lib data dt", in pages.
  std::ifstream statm("/proc/self/statm");
  unsigned long long size = 0, resident = 0;
  if (statm >> size >> resident) {
    const auto page = static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE));
    usage.virtualBytes = size * page;
    usage.residentBytes = resident * page;
  }
  static const std::optional<std::chrono::system_clock::time_point> started = linuxStartTime();
  usage.started = started;
#endif
#endif
  return usage;
}

void ignoreBrokenPipes() {
#ifndef _WIN32
  std::signal(SIGPIPE, SIG_IGN);
#endif
}


#ifdef _WIN32
namespace {

template <typename Function>
Function functionIn(HMODULE module, const char* name) {
  // Through void(*)(): a cast between function types, which GetProcAddress's
  // result needs, says so.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// The ICU that Windows 10 carries (icu.dll from 1903, icuuc.dll before),
// from the system's folder only, never one the service account may write.
// Null on older systems. Kept for the life of the process, since any thread
// may convert until the very end.
const IcuIdna* loadSystemIcu() {
  for (const wchar_t* name : {L"icu.dll", L"icuuc.dll"}) {
    const HMODULE module = LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) continue;
    IcuIdnaFunctions functions;
    functions.open = functionIn<decltype(functions.open)>(module, "uidna_openUTS46");
    functions.nameToAscii = functionIn<decltype(functions.nameToAscii)>(module, "uidna_nameToASCII_UTF8");
    functions.close = functionIn<decltype(functions.close)>(module, "uidna_close");
    auto* made = new IcuIdna(functions);
    if (made->usable()) return made;
    delete made;
    FreeLibrary(module);
  }
  return nullptr;
}

// Loaded as the process starts, so that no I/O thread waits for the load.
const IcuIdna* const kSystemIcu = loadSystemIcu();

}  // namespace
#endif

std::optional<std::string> idnaToAscii(std::string_view host) {
  // libidn2 reads a C string: a NUL would end the host early, and another
  // host would be converted in its place. No host name holds one.
  if (host.find('\0') != std::string_view::npos) return std::nullopt;
#ifdef _WIN32
  // IdnToAscii maps as browsers no longer do (IDNA2003): only where Windows
  // has no ICU.
  if (kSystemIcu != nullptr) return kSystemIcu->toAscii(host);
  const std::wstring wide = toWide(host);
  if (wide.empty()) return std::nullopt;
  const LPCWSTR input = wide.data();
  const int inputLength = static_cast<int>(wide.size());
  const int length = IdnToAscii(0, input, inputLength, nullptr, 0);
  if (length <= 0) return std::nullopt;
  std::wstring output(static_cast<std::size_t>(length), L'\0');
  if (IdnToAscii(0, input, inputLength, output.data(), length) <= 0) return std::nullopt;
  std::string ascii;
  for (const wchar_t c : output) {
    if (c == 0 || c > 0x7F) return std::nullopt;
    ascii += static_cast<char>(c);
  }
  return ascii;
#else
  const std::string input(host);
  char* output = nullptr;
  const int rc = idn2_to_ascii_8z(input.c_str(), &output, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK || output == nullptr) return std::nullopt;
  std::string result(output);
  idn2_free(output);
  return result;
#endif
}

}  // namespace varnel::platform
