// Small text helpers shared by every reader of delimited text: queries,
// header lists, header parameters, paths and connection strings.
#pragma once

#include <string>
#include <string_view>

namespace varnel::text {

// The part of `rest` before the first `delimiter`; `rest` moves past the
// delimiter, or becomes empty when there is none.
inline std::string_view cutAt(std::string_view& rest, char delimiter) {
  const auto at = rest.find(delimiter);
  const std::string_view piece = rest.substr(0, at);
  rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
  return piece;
}

// Calls `visit` with each piece between delimiters, empty ones included.
template <typename Visit>
void forEachPiece(std::string_view text, char delimiter, Visit&& visit) {
  while (!text.empty()) visit(cutAt(text, delimiter));
}

// `text` without the characters of `spaces` at either end.
inline std::string_view trim(std::string_view text, std::string_view spaces = " \t\r\n\f\v") {
  const auto first = text.find_first_not_of(spaces);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(spaces) - first + 1);
}

// ASCII letters in lower case; every other byte as it is.
inline std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace varnel::text
