// Time-stamped lines on standard error: the only log the service keeps.
//
// A line reads "YYYY/MM/DD HH:MM:SS message" in local time, with a newline
// added unless the message already ends with one. Every other control
// character of the message is escaped (\n, \r, \t, \xNN, \u00NN), so
// that text from outside can neither end a line nor forge one. Safe to call from any
// thread; each line is written in one piece.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace varnel {

std::string formatLogLine(std::time_t when, std::string_view message);

// A line's syslog priority, as systemd's journal sorts them. Each line
// names its own where it is written: errors for what failed (a reload, an
// accept), warnings for what an operator should look into (hosts left out
// of a rule, closed connections, refused refreshes and changes, a missing
// API key), info for the rest.
enum class Priority { kError = 3, kWarning = 4, kInfo = 6 };

// Where a part of the service writes its lines; the service passes
// logLine, tests keep the lines to look at.
using LogSink = std::function<void(Priority, std::string_view)>;

// The line for systemd's journal, which stamps every line itself: "<N>"
// for its priority and no time stamp of its own; escaped the same way.
std::string formatJournalLine(Priority priority, std::string_view message);

// Writes the line to standard error: for the journal when standard error
// is the stream systemd's JOURNAL_STREAM names, with its own time stamp
// anywhere else (a terminal, a file, Docker). The line is written by a
// thread of its own (base/line_writer.h): the caller waits for it a
// moment at most, however long the stream takes none.
void logLine(Priority priority, std::string_view message);

// Waits a moment at most for the lines logged so far to be written, as the
// process ends; whether they were.
bool flushLog();

// Writes the line, waits for it as flushLog() does, and ends the process
// with exit status 1.
[[noreturn]] void fatal(std::string_view message);

}  // namespace varnel
