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

TEST(ConstantTimeEquals, MatchesOnlyTheWholeSecret) {
  EXPECT_TRUE(constantTimeEquals("s3cret", "s3cret"));
  EXPECT_FALSE(constantTimeEquals("s3cre", "s3cret"));
  EXPECT_FALSE(constantTimeEquals("s3crets3cret", "s3cret"));  // a repeat of the secret is not it
  EXPECT_FALSE(constantTimeEquals("s3creT", "s3cret"));
  EXPECT_FALSE(constantTimeEquals("", "s3cret"));
  EXPECT_TRUE(constantTimeEquals("", ""));
}

TEST(BasicPassword, TakesWhatFollowsTheFirstColonOfWellFormedCredentials) {
  const struct {
    std::string_view header;
    std::optional<std::string> password;
  } cases[] = {
      {"Basic b3BlcmF0b3I6cmVhZC1rZXk=", "read-key"},   // operator:read-key
      {"basic  b3BlcmF0b3I6cmVhZC1rZXk= ", "read-key"},  // any case, blanks around
      {"Basic OnJlYWQta2V5", "read-key"},                // no user, no padding
      {"Basic dTphOmI=", "a:b"},                         // u:a:b: the password may hold colons
      {"Basic dTo=", ""},                                // u: with an empty password
      {"Basic dXNlcg==", std::nullopt},                  // "user": no colon
      {"Basic b3Bl*mF0b3I6", std::nullopt},              // not base64
      {"Basic b3BlcmF0b3I6c", std::nullopt},             // a lone last character
      {"Bearer b3BlcmF0b3I6cmVhZC1rZXk=", std::nullopt},
      {"Basic", std::nullopt},
      {"Basicb3BlcmF0b3I6", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(basicPassword(c.header), c.password) << c.header;
}

}  // namespace
}  // namespace varnel
