// Hexadecimal digits, for every escape the service writes or reads.
#pragma once

#include <string>

namespace varnel::hex {

enum class Case { kLower, kUpper };

// The low `digits` hexadecimal digits of `value`, most significant first.
inline void append(std::string& out, unsigned long value, int digits, Case letters = Case::kLower) {
  static constexpr char kDigits[] = "0123456789abcdef0123456789ABCDEF";
  const unsigned offset = letters == Case::kUpper ? 16 : 0;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kDigits[offset + ((value >> shift) & 0xF)];
}

// The value of one hexadecimal digit of either case, or -1.
inline int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace varnel::hex
