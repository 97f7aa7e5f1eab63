// The README's table of API log outcomes says what the code writes: no
// more, no less.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/contract_texts.h"
#include "support/service_process.h"

namespace varnel {
namespace {

TEST(ApiOutcomes, TheReadmeListsEveryOutcomeTheCodeWrites) {
  const std::string readme = testing::readFile(std::string(VARNEL_SOURCE_DIR) + "/README.md");
  const auto start = readme.find("<!-- api-outcomes -->");
  const auto end = readme.find("<!-- /api-outcomes -->");
  ASSERT_NE(start, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  // The first cell of each row, between backticks; a "<reason>" that follows stands for the text.
  std::set<std::string> documented;
  const std::string table = readme.substr(start, end - start);
  for (auto row = table.find("\n| `"); row != std::string::npos; row = table.find("\n| `", row + 1)) {
    const auto open = row + 4;
    const auto close = table.find('`', open);
    std::string outcome = table.substr(open, close - open);
    if (const auto reason = outcome.find("<reason>"); reason != std::string::npos) outcome.erase(reason);
    documented.insert(outcome);
  }
  std::set<std::string> written;
  for (const auto outcome : texts::kApiOutcomes) written.emplace(outcome);
  EXPECT_EQ(documented, written);
}

}  // namespace
}  // namespace varnel
