// The changes table's name, and the hosts it keeps as JSON.
#include "database/change_table.h"

#include <gtest/gtest.h>

namespace varnel {
namespace {

TEST(ChangeTableName, OnlyTwoPlainPartsAreTakenAndTheyAreBracketQuoted) {
  const auto good = parseChangeTableName("vqcluster.maintenance_changes");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->quoted(), "[vqcluster].[maintenance_changes]");
  EXPECT_TRUE(parseChangeTableName("_s1._t2"));
  for (const char* bad : {"", "changes", ".t", "s.", "s.t.u", "1s.t", "s.t-1", "s.[t]", "s.t]; DROP TABLE x; --",
                          "s.t u", "s.t\xC3\xA9"}) {
    const auto parsed = parseChangeTableName(bad);
    EXPECT_FALSE(parsed) << bad;
  }
  // A name made without the parser still stays inside its brackets.
  EXPECT_EQ((ChangeTableName{"s]x", "t]; DROP TABLE x; --"}.quoted()), "[s]]x].[t]]; DROP TABLE x; --]");
}

TEST(ChangeTableHosts, RoundTripAndAnythingButAnArrayOfStringsIsRefused) {
  const std::vector<std::string> hosts = {"a.example", "we\"ird`\\.example", "b\xC3\xBC" "cher.example", ""};
  EXPECT_EQ(decodeHosts(encodeHosts(hosts)), hosts);
  EXPECT_EQ(decodeHosts("[]"), std::vector<std::string>{});
  for (const char* bad : {"", "null", "\"a\"", "[1]", "[\"a\", null]", "[[\"a\"]]", "{\"a\":1}", "[\"a\"", "[\"a\"] x"}) {
    EXPECT_FALSE(decodeHosts(bad)) << bad;
  }
}

}  // namespace
}  // namespace varnel
