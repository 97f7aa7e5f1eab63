#include "http/bearer_token.h"

#include "base/text.h"

namespace varnel {

std::optional<std::string_view> bearerToken(std::string_view authorization) {
  constexpr std::string_view kScheme = "bearer";
  if (authorization.size() <= kScheme.size() || text::lowerAscii(authorization.substr(0, kScheme.size())) != kScheme ||
      authorization[kScheme.size()] != ' ') {
    return std::nullopt;
  }
  return text::trim(authorization.substr(kScheme.size()), " \t");
}

bool constantTimeEquals(std::string_view given, std::string_view secret) {
  unsigned char difference = given.size() != secret.size() ? 1 : 0;
  const std::size_t secretLength = secret.size();
  for (std::size_t i = 0; i < given.size(); ++i) {
    const unsigned char expected = secretLength == 0 ? 0 : static_cast<unsigned char>(secret[i % secretLength]);
    difference |= static_cast<unsigned char>(given[i]) ^ expected;
  }
  return difference == 0;
}

}  // namespace varnel
