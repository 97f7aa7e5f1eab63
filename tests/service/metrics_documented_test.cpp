// The README's table of metrics names what /metrics exposes: no more, no
// less.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "service/metric_families.h"
#include "support/readme_table.h"
#include "support/service_process.h"

namespace varnel {
namespace {

TEST(Metrics, TheReadmeListsEveryFamilyExposed) {
  const auto rows = testing::readmeTableKeys(testing::readFile(std::string(VARNEL_SOURCE_DIR) + "/README.md"), "metrics");
  ASSERT_TRUE(rows);
  // A row names the family, then its labels.
  std::set<std::string> documented;
  for (const auto& row : *rows) documented.insert(row.substr(0, row.find('{')));
  std::set<std::string> exposed;
  for (const MetricFamily* family : metric::kAll) exposed.emplace(family->name);
  EXPECT_EQ(documented, exposed);
  EXPECT_EQ(exposed.size(), metric::kAll.size()) << "a family is listed twice";
}

}  // namespace
}  // namespace varnel
