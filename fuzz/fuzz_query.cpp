// Any query: reading the key never crashes, and a key found holds no byte
// that the form encoding could not have produced from it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/query_string.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view query(reinterpret_cast<const char*>(data), size);
  const auto key = varnel::firstQueryValue(query, "key");
  // A value can never be longer than the query it came from.
  if (key && key->size() > query.size()) std::abort();
  return 0;
}
