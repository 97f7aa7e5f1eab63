/*
 * Reads the arguments from left to right into a CommandLine, stopping at the first error, help or
 * version flag, or argument that is no flag. The program's name must not be among them, since it
 * would end the parse at once.
 */
#include "settings/command_line.h"

#include <cstddef>

namespace varnel {

CommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine result;
  const auto error = [&](std::string line) {
    result.outcome = CommandLine::Outcome::kError;
    result.errorLine = std::move(line);
    return result;
  };

  std::size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    // A lone "-" counts as no flag.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options and is consumed
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return error("bad flag syntax: " + arg);
    }
    ++next;

    bool hasValue = false;
    std::string value;
    // Only the first "=" splits: -key=a=b gives a=b, and -key= gives an empty value without taking
    // the next argument.
    if (const auto eq = name.find('=', 1); eq != std::string::npos) {
      hasValue = true;
      value = name.substr(eq + 1);
      name.resize(eq);
    }

    if (name != "key") {
      if (name == "help" || name == "h") {
        result.outcome = CommandLine::Outcome::kHelp;
        return result;
      }
      if (name == "version") {
        result.outcome = CommandLine::Outcome::kVersion;
        return result;
      }
      return error("flag provided but not defined: -" + name);
    }
    if (!hasValue) {
      if (next >= args.size()) return error("flag needs an argument: -" + name);
      // Taken whatever it looks like: -key -version makes "-version" the key.
      value = args[next++];
    }
    // With -key given twice, the last one wins.
    result.key = std::move(value);
  }
  return result;
}

std::string usageText(const std::string& programName) {
  return "Usage of " + programName + ":\n  -key string\n    \t\n";
}

}  // namespace varnel
