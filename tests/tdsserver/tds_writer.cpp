/*
 * Converts between UTF-8 and the UTF-16LE text of TDS, whose length prefixes count code units and
 * not bytes, so an emoji counts as two.
 */
#include "tds_writer.h"

#include "base/utf8.h"

namespace tdsserver {

void TdsWriter::ucs2(std::string_view utf8) {
  for (const char16_t unit : varnel::utf8::toUtf16(utf8)) u16(unit);
}

void TdsWriter::bVarchar(std::string_view utf8) {
  u8(static_cast<std::uint8_t>(ucs2Length(utf8)));
  ucs2(utf8);
}

void TdsWriter::usVarchar(std::string_view utf8) {
  u16(static_cast<std::uint16_t>(ucs2Length(utf8)));
  ucs2(utf8);
}

std::size_t ucs2Length(std::string_view utf8) { return varnel::utf8::toUtf16(utf8).size(); }

std::string fromUcs2(std::string_view bytes) {
  std::u16string units;
  // The low byte comes first, so 41 00 gives "A"; an odd byte at the end is dropped.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                   (static_cast<unsigned char>(bytes[i + 1]) << 8));
  }
  return varnel::utf8::fromUtf16(units);
}

}  // namespace tdsserver
