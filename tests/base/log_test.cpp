// Log lines: the time stamp, one newline, and nothing from outside that can
// end a line or forge another.
#include "base/log.h"

#include <gtest/gtest.h>

namespace varnel {
namespace {

std::string body(const std::string& line) { return line.substr(std::string("2026/01/02 03:04:05 ").size()); }

TEST(LogLine, StampAndOneNewline) {
  const std::string line = formatLogLine(0, "reload ok");
  ASSERT_EQ(line.size(), std::string("YYYY/MM/DD HH:MM:SS reload ok\n").size());
  EXPECT_EQ(line[4], '/');
  EXPECT_EQ(line[7], '/');
  EXPECT_EQ(line[13], ':');
  EXPECT_EQ(body(formatLogLine(0, "ends with its own\n")), "ends with its own\n");
}

TEST(LogLine, ControlCharactersFromOutsideAreEscaped) {
  const struct {
    std::string message;
    std::string written;
  } cases[] = {
      // A d_tls value from the view that would write a whole fake line.
      {"reload failed: bad bool \"x\n2026/01/02 03:04:05 api: append \"a\" from 1.2.3.4: ok\"",
       "reload failed: bad bool \"x\\n2026/01/02 03:04:05 api: append \"a\" from 1.2.3.4: ok\"\n"},
      {"cr\rtab\tnul", std::string("cr\\rtab\\tnul\n")},
      {std::string("nul\0bell\x07" "del\x7f", 13), "nul\\x00bell\\x07del\\x7f\n"},
      {"\x1b[31mred", "\\x1b[31mred\n"},
      {"c1 \xc2\x9b" "2J and \xc2\x85", "c1 \\u009b2J and \\u0085\n"},
      {"two\n\n", "two\\n\n"},
      // Text that is not a control stays as it is, non-ASCII included.
      {"b\xc3\xbc" "cher \\ \"q\" \xc2\xa0", "b\xc3\xbc" "cher \\ \"q\" \xc2\xa0\n"},
  };
  for (const auto& c : cases) {
    const std::string line = formatLogLine(0, c.message);
    EXPECT_EQ(body(line), c.written);
    EXPECT_EQ(line.find('\n'), line.size() - 1);
  }
}

// For the journal: the priority first, no stamp, the same escaping.
TEST(LogLine, JournalLinesCarryTheirPriority) {
  const struct {
    Priority priority;
    std::string message;
    std::string written;
  } cases[] = {
      {Priority::kError, "reload failed: errore nella query: refused", "<3>reload failed: errore nella query: refused\n"},
      {Priority::kWarning, "http: closed 3 connections waiting past the open-file limit",
       "<4>http: closed 3 connections waiting past the open-file limit\n"},
      {Priority::kInfo, "reload ok: 3 sites, after 2 failed reloads in 2s\n", "<6>reload ok: 3 sites, after 2 failed reloads in 2s\n"},
      {Priority::kInfo, "forged\n<3>line", "<6>forged\\n<3>line\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatJournalLine(c.priority, c.message), c.written) << c.message;
}

}  // namespace
}  // namespace varnel
