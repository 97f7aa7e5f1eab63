// The list form of header values (RFC 9110, section 5.6.1): elements
// between commas, optional white space around them, empty ones dropped.
#pragma once

#include <string_view>

namespace varnel {

// `text` without the spaces and tabs around it.
inline std::string_view trimOptionalSpace(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Calls `visit` with each non-empty element of a comma-separated value, trimmed.
template <typename Visit>
void forEachListElement(std::string_view value, Visit&& visit) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    const std::string_view element = trimOptionalSpace(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    if (!element.empty()) visit(element);
  }
}

}  // namespace varnel
