/*
 * Decodes the code point at the front of a UTF-8 text; a refused sequence counts as one byte, so a
 * caller can resume at the next.
 */
#include "domains/utf8.h"

namespace varnel::utf8 {

// `text` must not be empty.
Decoded decodeFront(std::string_view text) {
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t width = 0;
  char32_t rune = 0;
  char32_t minimum = 0;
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
    if ((b & 0xC0) != 0x80) return {kInvalid, 1};
    rune = (rune << 6) | (b & 0x3F);
  }
  // The minimum refuses overlong forms: C0 80 gives 0, below 0x80. E2 82 AC passes, building 0x2,
  // 0x82, 0x20AC.
  if (rune < minimum || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) {
    return {kInvalid, 1};
  }
  return {rune, width};
}

}  // namespace varnel::utf8
