// Keys given in an Authorization header, and their comparison.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnel {

// The token of an "Authorization: Bearer <token>" header (the scheme in any
// case, the token trimmed of blanks), or nullopt.
std::optional<std::string_view> bearerToken(std::string_view authorization);

// The password of an "Authorization: Basic <base64 of user:password>"
// header, which is how a browser sends what a person typed at its prompt;
// nullopt when the header is not that or does not decode.
std::optional<std::string> basicPassword(std::string_view authorization);

// Compares without an early exit, so that the time taken tells nothing
// about where the texts differ or how long the secret is.
bool constantTimeEquals(std::string_view given, std::string_view secret);

}  // namespace varnel
