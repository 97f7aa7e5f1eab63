/*
 * Builds a check that admits a request whose bearer token equals either key. With no read key it
 * returns an empty function, so callers must test it before calling.
 */
#include "main/read_access.h"

#include "base/contract_texts.h"
#include "http/bearer_token.h"

namespace varnel {

std::function<std::optional<Response>(const Request&)> readKeyCheck(ReadAccess access) {
  if (access.readKey.empty()) return {};
  return [access = std::move(access)](const Request& request) -> std::optional<Response> {
    const std::string_view token = bearerToken(request.authorization).value_or("");
    const bool byReadKey = constantTimeEquals(token, access.readKey);
    // The emptiness test keeps an unset API key from matching a missing token, and comes last so
    // the comparison still runs.
    const bool byApiKey = constantTimeEquals(token, access.apiKey) && !access.apiKey.empty();
    if (byReadKey || byApiKey) return std::nullopt;
    Response refusal = plainTextError(401, texts::kUnauthorized);
    refusal.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"varnel\"");
    return refusal;
  };
}

}  // namespace varnel
