/*
 * Makes the check that guards reading: it takes the key from a Bearer token or, where the
 * challenge allows, a Basic password, and admits the request if either configured key matches.
 */
#include "service/read_access.h"

#include "base/contract_texts.h"
#include "http/bearer_token.h"

namespace varnel {

std::function<std::optional<Response>(const Request&)> readKeyCheck(ReadAccess access, Challenge challenge) {
  // Yields an empty function, not one that admits everyone, so test it before calling.
  if (access.readKey.empty()) return {};
  return [access = std::move(access), challenge](const Request& request) -> std::optional<Response> {
    const auto bearer = bearerToken(request.authorization);
    std::optional<std::string> password;
    if (!bearer && challenge == Challenge::kBasic) password = basicPassword(request.authorization);
    const std::string_view given = bearer ? *bearer : password ? std::string_view(*password) : std::string_view();
    const bool byReadKey = constantTimeEquals(given, access.readKey);
    // A request without credentials compares as an empty string, which would equal an unset API
    // key; hence the second condition.
    const bool byApiKey = constantTimeEquals(given, access.apiKey) && !access.apiKey.empty();
    if (byReadKey || byApiKey) return std::nullopt;
    Response refusal = plainTextError(401, texts::kUnauthorized);
    const bool basic = challenge == Challenge::kBasic && !bearer;
    refusal.headers.emplace_back("WWW-Authenticate",
                                 basic ? "Basic realm=\"varnel\", charset=\"UTF-8\"" : "Bearer realm=\"varnel\"");
    return refusal;
  };
}

}  // namespace varnel
