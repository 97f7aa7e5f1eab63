// Any query, and any Authorization header: reading the key never crashes,
// and a key found is never longer than what it was read from.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/query_string.h"
#include "http/bearer_token.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view query(reinterpret_cast<const char*>(data), size);
  const auto key = varnel::firstQueryValue(query, "key");
  // A value can never be longer than the query it came from.
  if (key && key->size() > query.size()) std::abort();
  // The same bytes as an Authorization header: base64 gives 3 bytes for 4.
  const auto token = varnel::bearerToken(query);
  // A token is a piece of the header itself.
  if (token && !token->empty() &&
      (token->data() < query.data() || token->data() + token->size() > query.data() + query.size())) {
    std::abort();
  }
  const auto password = varnel::basicPassword(query);
  if (password && password->size() * 4 > query.size() * 3) std::abort();
  return 0;
}
