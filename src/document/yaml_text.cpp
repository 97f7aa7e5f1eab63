#include "document/yaml_text.h"

#include <array>

#include "base/hex.h"
#include "base/utf8.h"

namespace varnel {
namespace {

// Every poll checks every name and host: a table keeps it to one load a byte.
constexpr auto kPlainBytes = [] {
  std::array<bool, 256> plain{};
  for (int c = 0; c < 256; ++c) {
    plain[static_cast<std::size_t>(c)] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                          (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
  }
  return plain;
}();

enum class Quoting {
  kYaml,  // a YAML double-quoted scalar: \xNN is a code point
  kRule,  // a string in the proxy's rule syntax (Go): \xNN is a byte
};

// Characters that are written as escapes: controls, line and paragraph
// separators, the byte-order mark, the replacement character (so that
// replaced input stays visible) and the two non-characters at the end of
// the basic plane, which YAML does not allow in a stream.
bool needsEscape(char32_t rune) {
  return rune < 0x20 || rune == 0x7F || (rune >= 0x80 && rune <= 0x9F) || rune == 0x2028 ||
         rune == 0x2029 || rune == 0xFEFF || rune == 0xFFFD || rune == 0xFFFE || rune == 0xFFFF;
}

void appendQuoted(std::string& out, std::string_view text, Quoting quoting) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto decoded = utf8::decodeFront(text.substr(i));
    char32_t rune = decoded.rune;
    if (rune == utf8::kInvalid) {
      if (quoting == Quoting::kRule) {
        // A Go string can carry the stray byte itself.
        out += "\\x";
        hex::append(out, static_cast<unsigned char>(text[i]), 2, hex::Case::kUpper);
        i += decoded.width;
        continue;
      }
      rune = 0xFFFD;
    }
    switch (rune) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (!needsEscape(rune)) {
          out.append(text.substr(i, decoded.width));
        } else if (rune < 0x80 || (rune <= 0xFF && quoting == Quoting::kYaml)) {
          out += "\\x";
          hex::append(out, rune, 2, hex::Case::kUpper);
        } else {
          out += "\\u";
          hex::append(out, rune, 4, hex::Case::kUpper);
        }
    }
    i += decoded.width;
  }
  out += '"';
}

}  // namespace

bool isPlainText(std::string_view text) {
  bool plain = true;
  for (const char c : text) plain &= kPlainBytes[static_cast<unsigned char>(c)];
  return plain;
}

void appendYamlQuoted(std::string& out, std::string_view text) { appendQuoted(out, text, Quoting::kYaml); }

void appendRuleQuoted(std::string& out, std::string_view text) { appendQuoted(out, text, Quoting::kRule); }

}  // namespace varnel
