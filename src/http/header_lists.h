// The list form of header values (RFC 9110, section 5.6.1): elements
// between commas, optional white space around them, empty ones dropped.
#pragma once

#include <string_view>

#include "base/text.h"

namespace varnel {

// `text` without the spaces and tabs around it.
inline std::string_view trimOptionalSpace(std::string_view text) { return text::trim(text, " \t"); }

// Calls `visit` with each non-empty element of a comma-separated value, trimmed.
template <typename Visit>
void forEachListElement(std::string_view value, Visit&& visit) {
  text::forEachPiece(value, ',', [&](std::string_view piece) {
    const std::string_view element = trimOptionalSpace(piece);
    if (!element.empty()) visit(element);
  });
}

}  // namespace varnel
