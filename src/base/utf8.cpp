/*
 * Steps through text a code point at a time to check it, repair it, measure it, or convert between
 * UTF-8 and UTF-16. Those that read UTF-8 advance by the width decodeFront reports, which is at
 * least 1, so their loops always end. fromUtf16 joins surrogate pairs itself and leaves the bytes
 * to appendRune.
 */
#include "base/utf8.h"

namespace varnel::utf8 {

Decoded decodeFront(std::string_view text) {
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t width = 0;
  char32_t rune = 0;
  char32_t minimum = 0;
  // The lead byte's high bits give the width and its low bits the first part of the value.
  // `minimum` is the smallest value that needs that width: C0 AF decodes to 0x2F, below 0x80, and
  // is refused as overlong.
  if ((b0 & 0xE0) == 0xC0) {
    width = 2, rune = b0 & 0x1F, minimum = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    width = 3, rune = b0 & 0x0F, minimum = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    width = 4, rune = b0 & 0x07, minimum = 0x10000;
  } else {
    return {kInvalid, 1};
  }
  if (text.size() < width) return {kInvalid, 1};
  for (std::size_t i = 1; i < width; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    // Only the lead byte is given up, so a good character after a broken sequence survives: in E2
    // 82 41, E2 and 82 are invalid one by one and 41 still reads as "A".
    if ((b & 0xC0) != 0x80) return {kInvalid, 1};
    rune = (rune << 6) | (b & 0x3F);
  }
  if (rune < minimum || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) {
    return {kInvalid, 1};
  }
  return {rune, width};
}

}  // namespace varnel::utf8

namespace varnel::utf8 {

bool isValid(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Decoded d = decodeFront(text.substr(i));
    if (d.rune == kInvalid) return false;
    i += d.width;
  }
  return true;
}

std::string replaceInvalid(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Decoded d = decodeFront(text);
    // Each invalid byte gets its own three-byte U+FFFD, so the result can outgrow the reserved
    // size.
    out.append(d.rune == kInvalid ? std::string_view("\xEF\xBF\xBD") : text.substr(0, d.width));
    text.remove_prefix(d.width);
  }
  return out;
}

std::size_t utf16Length(std::string_view text) {
  std::size_t units = 0;
  while (!text.empty()) {
    const Decoded d = decodeFront(text);
    text.remove_prefix(d.width);
    // Must count as toUtf16 writes. kInvalid is itself above 0x10000, so it is ruled out first and
    // counts as one unit, the U+FFFD it becomes.
    units += d.rune != kInvalid && d.rune >= 0x10000 ? 2 : 1;
  }
  return units;
}

std::u16string toUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Decoded d = decodeFront(text);
    text.remove_prefix(d.width);
    const char32_t rune = d.rune == kInvalid ? 0xFFFD : d.rune;
    if (rune >= 0x10000) {
      // Ten bits go into each surrogate: U+1F600 leaves 0xF600, which gives D83D and DE00.
      out += static_cast<char16_t>(0xD800 + ((rune - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((rune - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(rune);
    }
  }
  return out;
}

std::string fromUtf16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t rune = text[i];
    // A high surrogate counts only with a low one right after it; the bounds test must come before
    // that unit is read.
    if (rune >= 0xD800 && rune <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      rune = 0x10000 + ((rune - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (rune >= 0xD800 && rune <= 0xDFFF) {
      // A surrogate without its partner is replaced, since appendRune would otherwise encode it as
      // invalid UTF-8.
      rune = 0xFFFD;
    }
    appendRune(out, rune);
  }
  return out;
}

// Splits the value into groups of six bits behind a lead byte that tells the length: U+20AC
// becomes E2 82 AC.
void appendRune(std::string& out, char32_t rune) {
  if (rune < 0x80) {
    out += static_cast<char>(rune);
  } else if (rune < 0x800) {
    out += static_cast<char>(0xC0 | (rune >> 6));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    out += static_cast<char>(0xE0 | (rune >> 12));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (rune >> 18));
    out += static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  }
}

}  // namespace varnel::utf8
