/*
 * Feeds argument lists to the command line parser and compares what comes back, then checks the
 * usage text character by character. The rows leave out the program's name, so the first element
 * is already an option or a plain argument. One loop serves all rows, and the outcome a row
 * expects decides which field of the result is compared with its string.
 */
#include "settings/command_line.h"

#include <gtest/gtest.h>

namespace varnel {
namespace {

using Outcome = CommandLine::Outcome;

struct Case {
  std::vector<std::string> args;
  Outcome outcome;
  std::string keyOrError;  // the key when parsed, the error line on error
};

TEST(ParseCommandLine, FollowsTheOptionRules) {
  const Case cases[] = {
      {{}, Outcome::kParsed, ""},
      {{"-key", "s3"}, Outcome::kParsed, "s3"},
      {{"--key", "s3"}, Outcome::kParsed, "s3"},
      {{"-key=s3"}, Outcome::kParsed, "s3"},
      {{"--key=a=b"}, Outcome::kParsed, "a=b"},
      {{"-key="}, Outcome::kParsed, ""},
      {{"-key", "-dash"}, Outcome::kParsed, "-dash"},  // the next argument is the value
      {{"-key", "a", "-key", "b"}, Outcome::kParsed, "b"},  // the last one wins
      {{"rest", "-nope"}, Outcome::kParsed, ""},            // stops at a non-option
      {{"-", "-nope"}, Outcome::kParsed, ""},               // and at a lone dash
      {{"--", "-nope"}, Outcome::kParsed, ""},              // and after "--"
      {{"-key", "a", "--", "-key", "b"}, Outcome::kParsed, "a"},
      {{"-nope"}, Outcome::kError, "flag provided but not defined: -nope"},
      {{"--nope=1"}, Outcome::kError, "flag provided but not defined: -nope"},
      {{"-Key", "x"}, Outcome::kError, "flag provided but not defined: -Key"},
      {{"-key"}, Outcome::kError, "flag needs an argument: -key"},
      {{"---key"}, Outcome::kError, "bad flag syntax: ---key"},
      {{"-=x"}, Outcome::kError, "bad flag syntax: -=x"},
      {{"--=x"}, Outcome::kError, "bad flag syntax: --=x"},
      {{"-h"}, Outcome::kHelp, ""},
      {{"-help"}, Outcome::kHelp, ""},
      {{"--help"}, Outcome::kHelp, ""},
      {{"-h=1"}, Outcome::kHelp, ""},
      {{"-version"}, Outcome::kVersion, ""},
      {{"--version"}, Outcome::kVersion, ""},
      {{"-key", "x", "-h"}, Outcome::kHelp, ""},
  };
  for (const auto& c : cases) {
    const CommandLine parsed = parseCommandLine(c.args);
    std::string joined;
    for (const auto& arg : c.args) joined += "[" + arg + "]";
    // A failed expectation does not stop the loop, so one bad row cannot hide the rows after it.
    // The brackets keep argument borders visible: {"-key", "s3"} prints as [-key][s3].
    EXPECT_EQ(parsed.outcome, c.outcome) << joined;
    if (c.outcome == Outcome::kParsed) {
      EXPECT_EQ(parsed.key, c.keyOrError) << joined;
    }
    // Help and version rows compare the outcome alone, so their string stays empty and is not
    // looked at.
    if (c.outcome == Outcome::kError) {
      EXPECT_EQ(parsed.errorLine, c.keyOrError) << joined;
    }
  }
}

TEST(UsageText, NamesTheProgramAndTheOption) {
  // The option's second line is four spaces and a tab with nothing after them; that trailing white
  // space is part of the expected text.
  EXPECT_EQ(usageText("./varnel"), "Usage of ./varnel:\n  -key string\n    \t\n");
}

}  // namespace
}  // namespace varnel
