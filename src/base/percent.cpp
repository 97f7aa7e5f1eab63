/*
 * Decodes percent-encoded text in one pass and gives up on the whole text at the first bad escape.
 * Query pieces are split before they are decoded, so an escaped "=" (%3D) stays part of its name
 * or value.
 */
#include "base/percent.h"

#include "base/hex.h"

namespace varnel {

std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // In "%4", i + 2 equals the size of 2: the second digit is missing.
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hex::digitValue(text[i + 1]);
      const int low = hex::digitValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> decodeQueryPiece(std::string_view piece) {
  const auto eq = piece.find('=');
  // Without a '=' the position is npos, and the name is the whole piece.
  auto name = percentDecode(piece.substr(0, eq), true);
  auto value = eq == std::string_view::npos ? std::optional<std::string>("")
                                            : percentDecode(piece.substr(eq + 1), true);
  if (!name || !value) return std::nullopt;
  return std::pair{std::move(*name), std::move(*value)};
}

}  // namespace varnel
