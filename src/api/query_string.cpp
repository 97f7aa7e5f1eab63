/*
 * Finds the first decodable piece of a query that has the given name and returns its decoded
 * value.
 */
#include "api/query_string.h"

#include "base/percent.h"

namespace varnel {

std::optional<std::string> firstQueryValue(std::string_view rawQuery, std::string_view name) {
  std::optional<std::string> found;
  forEachQueryPiece(rawQuery, [&](std::string_view piece) {
    // Once a value is found, later pieces are passed over.
    if (found || piece.find(';') != std::string_view::npos) return;
    auto decoded = decodeQueryPiece(piece);
    if (decoded && decoded->first == name) found = std::move(decoded->second);
  });
  return found;
}

}  // namespace varnel
