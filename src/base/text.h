// Small text helpers shared by every reader of delimited text: queries,
// header lists, header parameters, paths and connection strings.
#pragma once

#include <cstddef>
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

// An ASCII letter in lower case; every other byte as it is.
inline char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// ASCII letters in lower case; every other byte as it is.
inline std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

// Whether the two are the same but for the case of ASCII letters. Reads
// nothing outside either view (Boost 1.74's beast::iequals reads a byte past
// both when they differ in case).
inline bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace varnel::text
