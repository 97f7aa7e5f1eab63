#include "api/query_string.h"

#include <gtest/gtest.h>

#include "api/management_api.h"

namespace varnel {
namespace {

TEST(FirstQueryValue, ReadsTheFirstWellFormedPiece) {
  const std::tuple<const char*, std::optional<std::string>> cases[] = {
      {"", std::nullopt},
      {"other=1", std::nullopt},
      {"key=abc", "abc"},
      {"key=first&key=second", "first"},
      {"&&key=a&", "a"},
      {"key", ""},
      {"key=", ""},
      {"key=a=b", "a=b"},
      {"key=a+b%20c%2B", "a b c+"},
      {"%6B%65%79=x", "x"},       // the name is decoded too
      {"key=a;b", std::nullopt},  // a ';' voids the piece
      {"key=a;b&key=c", "c"},
      {"key=%zz&key=ok", "ok"},   // so does a bad escape
      {"key=%4", std::nullopt},
      {"x=%zz&key=v", "v"},
      {"Key=a", std::nullopt},    // names match exactly
  };
  for (const auto& [query, expected] : cases) EXPECT_EQ(firstQueryValue(query, "key"), expected) << query;
}

}  // namespace
}  // namespace varnel
