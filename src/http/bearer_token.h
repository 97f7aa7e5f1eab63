// Keys given as "Authorization: Bearer <key>", and their comparison.
#pragma once

#include <optional>
#include <string_view>

namespace varnel {

// The token of an "Authorization: Bearer <token>" header (the scheme in any
// case, the token trimmed of blanks), or nullopt.
std::optional<std::string_view> bearerToken(std::string_view authorization);

// Compares without an early exit, so that the time taken tells nothing
// about where the texts differ or how long the secret is.
bool constantTimeEquals(std::string_view given, std::string_view secret);

}  // namespace varnel
