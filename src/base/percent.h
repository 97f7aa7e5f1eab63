// Percent-encoded text, as in URLs, form queries and connection-string URLs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/text.h"

namespace varnel {

// Decodes %XX escapes; with `plusIsSpace`, '+' stands for a space.
// Nullopt when a '%' is not followed by two hexadecimal digits.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace);

// Calls `visit` with each non-empty piece of a query, cut at '&' only.
template <typename Visit>
void forEachQueryPiece(std::string_view rawQuery, Visit&& visit) {
  text::forEachPiece(rawQuery, '&', [&](std::string_view piece) {
    if (!piece.empty()) visit(piece);
  });
}

// A query piece split at its first '=' and decoded as form text (a piece
// without '=' has the empty value). Nullopt on a bad escape.
std::optional<std::pair<std::string, std::string>> decodeQueryPiece(std::string_view piece);

}  // namespace varnel
