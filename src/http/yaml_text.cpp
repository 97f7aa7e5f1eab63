/*
 * Writes text into double-quoted strings, escaping what would break the quoting or not show, and
 * tells which texts need no such care. Both quoting functions walk the input one UTF-8 character
 * at a time and copy printable ones unchanged. They differ on invalid bytes: appendYamlQuoted()
 * writes a replacement character, while appendRuleQuoted() keeps the byte's value.
 */
#include "http/yaml_text.h"

#include <array>

#include "base/platform.h"

#include "domains/utf8.h"

namespace varnel {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Writes the highest digit first: code 0x1B with kind 'x' and two digits shifts by 4, then 0, and
// gives \x1B.
void appendHexEscape(std::string& out, char kind, char32_t code, int digits) {
  out += '\\';
  out += kind;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
}

}  // namespace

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

}  // namespace

bool isPlainText(std::string_view text) {
  bool plain = true;
  // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed. Empty
  // text counts as plain.
  for (const char c : text) plain &= kPlainBytes[static_cast<unsigned char>(c)];
  return plain;
}

void appendYamlQuoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto decoded = utf8::decodeFront(text.substr(i));
    const char32_t rune = decoded.rune == utf8::kInvalid ? 0xFFFD : decoded.rune;
    switch (rune) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        // Printable text stays as it is; controls, line and paragraph
        // separators, the byte-order mark and lone replacement are escaped.
        if (rune < 0x20 || rune == 0x7F || (rune >= 0x80 && rune <= 0x9F)) {
          appendHexEscape(out, 'x', rune, 2);
        } else if (rune == 0x2028 || rune == 0x2029 || rune == 0xFEFF || rune == 0xFFFD) {
          appendHexEscape(out, 'u', rune, 4);
        } else {
          out.append(text.substr(i, decoded.width));
        }
    }
    // The loop ends only if the decoder reports a width of at least one, for invalid input too.
    i += decoded.width;
  }
  out += '"';
}

void appendRuleQuoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto decoded = utf8::decodeFront(text.substr(i));
    const char32_t rune = decoded.rune;
    if (rune == utf8::kInvalid) {
      // The raw byte is escaped, not the decoder's marker: a stray 0xFF becomes \xFF.
      appendHexEscape(out, 'x', static_cast<unsigned char>(text[i]), 2);
    } else if (rune == '"' || rune == '\\') {
      out += '\\';
      out += static_cast<char>(rune);
    } else if (rune == '\n') {
      out += "\\n";
    } else if (rune == '\t') {
      out += "\\t";
    } else if (rune == '\r') {
      out += "\\r";
    } else if (rune < 0x20 || rune == 0x7F) {
      appendHexEscape(out, 'x', rune, 2);
    } else if ((rune >= 0x80 && rune <= 0x9F) || rune == 0x2028 || rune == 0x2029 ||
               rune == 0xFEFF) {
      appendHexEscape(out, 'u', rune, 4);
    } else {
      out.append(text.substr(i, decoded.width));
    }
    i += decoded.width;
  }
  out += '"';
}

std::optional<std::string> toAsciiHost(std::string_view host) { return platform::idnaToAscii(host); }

}  // namespace varnel
