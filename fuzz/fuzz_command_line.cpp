// Any argument list (NUL-separated): parsing never crashes, errors name a
// reason, and a parsed key is one of the arguments or a part of one.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "settings/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  const auto parsed = varnel::parseCommandLine(args);
  using Outcome = varnel::CommandLine::Outcome;
  if (parsed.outcome == Outcome::kError && parsed.errorLine.empty()) std::abort();
  if (parsed.outcome == Outcome::kParsed && !parsed.key.empty()) {
    bool found = false;
    for (const auto& arg : args) found = found || arg.find(parsed.key) != std::string::npos;
    if (!found) std::abort();
  }
  return 0;
}
