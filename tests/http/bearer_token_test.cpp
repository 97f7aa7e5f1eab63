// The Authorization header's forms: the bearer token, Basic's password,
// and the comparison that takes as long whatever the guess.
#include "http/bearer_token.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace varnel {
namespace {

TEST(BearerToken, TakesTheTokenOfTheBearerSchemeInAnyCase) {
  const struct {
    std::string_view header;
    std::optional<std::string_view> token;
  } cases[] = {
      {"Bearer k3y", "k3y"},
      {"bearer  k3y ", "k3y"},  // any case, blanks around
      {"BEARER k3y", "k3y"},
      {"Bearer", std::nullopt},
      {"Bearerk3y", std::nullopt},
      {"Basic k3y", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bearerToken(c.header), c.token) << c.header;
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
