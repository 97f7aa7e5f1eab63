// The README's tables that tests hold the code to, each between
// "<!-- name -->" and "<!-- /name -->".
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace varnel::testing {

// The first cell of each row of the table `name`, between its backticks;
// nullopt when the README has no such table.
inline std::optional<std::vector<std::string>> readmeTableKeys(const std::string& readme, const std::string& name) {
  const auto start = readme.find("<!-- " + name + " -->");
  const auto end = readme.find("<!-- /" + name + " -->");
  if (start == std::string::npos || end == std::string::npos) return std::nullopt;
  std::vector<std::string> keys;
  const std::string table = readme.substr(start, end - start);
  for (auto row = table.find("\n| `"); row != std::string::npos; row = table.find("\n| `", row + 1)) {
    const auto open = row + 4;
    keys.push_back(table.substr(open, table.find('`', open) - open));
  }
  return keys;
}

}  // namespace varnel::testing
