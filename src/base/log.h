// Time-stamped lines on standard error: the only log the service keeps.
//
// A line reads "YYYY/MM/DD HH:MM:SS message" in local time, with a newline
// added unless the message already ends with one. Every other control
// character of the message is escaped (\n, \r, \t, \xNN, \u00NN), so
// that text from outside can neither end a line nor forge one. Safe to call from any
// thread; each line is written in one piece.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace varnel {

std::string formatLogLine(std::time_t when, std::string_view message);

void logLine(std::string_view message);

// Writes the line and ends the process with exit status 1.
[[noreturn]] void fatal(std::string_view message);

}  // namespace varnel
