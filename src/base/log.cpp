#include "base/log.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/bounds.h"
#include "base/hex.h"
#include "base/line_writer.h"
#include "base/platform.h"

namespace varnel {

namespace {

// Writes `text` with every control character escaped: text from outside
// (driver messages, row values, names, addresses) reaches log lines, and a
// line break or a terminal escape in it must not end the line or forge one.
void appendEscaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // The C1 controls, U+0080 to U+009F, as UTF-8.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        out += "\\u00";
        hex::append(out, next, 2);
        ++i;
        continue;
      }
    }
    if (byte >= 0x20 && byte != 0x7F) {
      out += static_cast<char>(byte);
      continue;
    }
    switch (byte) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\x";
        hex::append(out, byte, 2);
    }
  }
}

}  // namespace

std::string formatLogLine(std::time_t when, std::string_view message) {
  const std::tm tm = platform::localTime(when);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line(stamp);
  // One newline ends the line, whether or not the message brought its own.
  if (message.ends_with('\n')) message.remove_suffix(1);
  appendEscaped(line, message);
  line.push_back('\n');
  return line;
}

std::string formatJournalLine(Priority priority, std::string_view message) {
  std::string line = "<" + std::to_string(static_cast<int>(priority)) + ">";
  if (message.ends_with('\n')) message.remove_suffix(1);
  appendEscaped(line, message);
  line.push_back('\n');
  return line;
}

namespace {

std::string formatted(Priority priority, std::string_view message) {
  static const bool toJournal = platform::stderrIsJournal();
  return toJournal ? formatJournalLine(priority, message) : formatLogLine(std::time(nullptr), message);
}

LineWriter& standardError() {
  // Made once and never destroyed: its thread may still be in a write
  // that does not return while the process ends.
  static LineWriter* const writer = new LineWriter(
      [](std::string_view line) { platform::writeStandard(platform::StandardStream::kError, line); },
      [](std::uint64_t count) {
        return formatted(Priority::kWarning, "log: " + std::to_string(count) +
                                                 " lines dropped: standard error took none for a while");
      },
      bounds::kQueuedLogBytes, bounds::kLogWait);
  return *writer;
}

}  // namespace

void logLine(Priority priority, std::string_view message) { standardError().write(formatted(priority, message)); }

bool flushLog() {
  return standardError().flush(std::chrono::duration_cast<std::chrono::milliseconds>(bounds::kLogFlushAtExit));
}

void fatal(std::string_view message) {
  logLine(Priority::kError, message);
  flushLog();
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace varnel
