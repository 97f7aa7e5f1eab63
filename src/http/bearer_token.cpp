#include "http/bearer_token.h"

#include "base/text.h"

namespace varnel {

namespace {

// What follows "<scheme> " in an Authorization value, the scheme in any
// case, without the spaces and tabs around it; nullopt for another scheme.
std::optional<std::string_view> credentialsOf(std::string_view authorization, std::string_view scheme) {
  if (authorization.size() <= scheme.size() ||
      !text::equalsIgnoringAsciiCase(authorization.substr(0, scheme.size()), scheme) ||
      authorization[scheme.size()] != ' ') {
    return std::nullopt;
  }
  return text::trim(authorization.substr(scheme.size()), " \t");
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with its padding optional; nullopt on any other byte.
std::optional<std::string> decodeBase64(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned bits = 0;
  int count = 0;
  for (const char c : text) {
    const int value = base64Value(c);
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<unsigned>(value);
    count += 6;
    // At most 6 bits wait between characters. "TWE=" gives 19, 22, 4: 12 bits yield 77 ('M') and
    // leave 4, then 10 bits yield 97 ('a') and leave 2, which are dropped.
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  // A lone last character carries fewer than 8 bits: not base64.
  if (count >= 6) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string_view> bearerToken(std::string_view authorization) {
  return credentialsOf(authorization, "bearer");
}

std::optional<std::string> basicPassword(std::string_view authorization) {
  const auto credentials = credentialsOf(authorization, "basic");
  if (!credentials) return std::nullopt;
  auto decoded = decodeBase64(*credentials);
  if (!decoded) return std::nullopt;
  const auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return decoded->substr(colon + 1);
}

bool constantTimeEquals(std::string_view given, std::string_view secret) {
  // The sizes must count here: the index into the secret wraps, so "abab" would otherwise equal
  // "ab".
  unsigned char difference = given.size() != secret.size() ? 1 : 0;
  const std::size_t secretLength = secret.size();
  for (std::size_t i = 0; i < given.size(); ++i) {
    const unsigned char expected = secretLength == 0 ? 0 : static_cast<unsigned char>(secret[i % secretLength]);
    difference |= static_cast<unsigned char>(given[i]) ^ expected;
  }
  return difference == 0;
}

}  // namespace varnel
