// The command line: one option, -key, in the usual single- or double-dash
// forms ("-key v", "-key=v", "--key v", "--key=v").
#pragma once

#include <string>
#include <vector>

namespace varnel {

struct CommandLine {
  enum class Outcome {
    kParsed,     // go on starting
    kHelp,       // -h or -help: print usage, exit 0
    kVersion,    // -version: the version line, already printed, is all; exit 0
    kError,      // print the error line and usage, exit 2
  };
  Outcome outcome = Outcome::kParsed;
  std::string key;           // the last value given, or empty
  std::string errorLine;     // for kError, without newline
};

// Parses the arguments after the program name. Parsing stops at the first
// argument that does not start with a dash, at a lone "-", or after "--".
CommandLine parseCommandLine(const std::vector<std::string>& args);

// The usage summary, ending with a newline.
std::string usageText(const std::string& programName);

}  // namespace varnel
