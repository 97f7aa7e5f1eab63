// The README's table of metrics names what /metrics exposes: no more, no
// less.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "service/metric_families.h"
#include "support/service_process.h"

namespace varnel {
namespace {

TEST(Metrics, TheReadmeListsEveryFamilyExposed) {
  const std::string readme = testing::readFile(std::string(VARNEL_SOURCE_DIR) + "/README.md");
  const auto start = readme.find("<!-- metrics -->");
  const auto end = readme.find("<!-- /metrics -->");
  ASSERT_NE(start, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  // The first cell of each row, between backticks, up to its labels.
  std::set<std::string> documented;
  const std::string table = readme.substr(start, end - start);
  for (auto row = table.find("\n| `"); row != std::string::npos; row = table.find("\n| `", row + 1)) {
    const auto open = row + 4;
    const auto close = table.find_first_of("`{", open);
    documented.insert(table.substr(open, close - open));
  }
  std::set<std::string> exposed;
  for (const MetricFamily* family : metric::kAll) exposed.emplace(family->name);
  EXPECT_EQ(documented, exposed);
  EXPECT_EQ(exposed.size(), metric::kAll.size()) << "a family is listed twice";
}

}  // namespace
}  // namespace varnel
