// Just enough UTF-8 for writing escapes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace varnel::utf8 {

inline constexpr char32_t kInvalid = 0xFFFFFFFF;

struct Decoded {
  char32_t rune;      // kInvalid for a byte that starts no valid sequence
  std::size_t width;  // bytes consumed; 1 for an invalid byte
};

// Decodes the sequence at the front of `text`, which must not be empty.
// Overlong forms, surrogates and values past U+10FFFF are invalid.
Decoded decodeFront(std::string_view text);

}  // namespace varnel::utf8

namespace varnel::utf8 {

// Whether every byte of `text` is part of a valid sequence.
bool isValid(std::string_view text);

// `text` with every byte that starts no valid sequence replaced by U+FFFD.
std::string replaceInvalid(std::string_view text);

// UTF-8 to UTF-16 and back; invalid input becomes U+FFFD.
std::u16string toUtf16(std::string_view text);
std::string fromUtf16(std::u16string_view text);
// How many UTF-16 units toUtf16 would make: a text's length as SQL
// Server's NVARCHAR and a browser's maxlength count it.
std::size_t utf16Length(std::string_view text);

// Appends the code point's UTF-8 bytes; `rune` must be a scalar value
// (at most U+10FFFF, not a surrogate).
void appendRune(std::string& out, char32_t rune);

}  // namespace varnel::utf8
