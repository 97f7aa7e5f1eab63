// The README's table of API log outcomes says what the code writes: no
// more, no less.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/contract_texts.h"
#include "support/readme_table.h"
#include "support/service_process.h"

namespace varnel {
namespace {

TEST(ApiOutcomes, TheReadmeListsEveryOutcomeTheCodeWrites) {
  const auto rows = testing::readmeTableKeys(testing::readFile(std::string(VARNEL_SOURCE_DIR) + "/README.md"), "api-outcomes");
  ASSERT_TRUE(rows);
  // A "<reason>" that follows an outcome stands for the text.
  std::set<std::string> documented;
  for (const auto& row : *rows) documented.insert(row.substr(0, row.find("<reason>")));
  std::set<std::string> written;
  for (const auto outcome : texts::kApiOutcomes) written.emplace(outcome);
  EXPECT_EQ(documented, written);
}

}  // namespace
}  // namespace varnel
