// Builds TDS token streams: little-endian numbers and UTF-16LE text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tdsserver {

class TdsWriter {
 public:
  void u8(std::uint8_t v) { bytes_ += static_cast<char>(v); }
  void u16(std::uint16_t v) { little(v, 2); }
  void u32(std::uint32_t v) { little(v, 4); }
  void u64(std::uint64_t v) { little(v, 8); }
  void u16be(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v >> 8));
    u8(static_cast<std::uint8_t>(v));
  }
  void raw(std::string_view data) { bytes_ += data; }
  // UTF-16LE text, no length.
  void ucs2(std::string_view utf8);
  // Text with a one-byte length in characters.
  void bVarchar(std::string_view utf8);
  // Text with a two-byte length in characters.
  void usVarchar(std::string_view utf8);
  // Patches a two-byte length at `at` to cover everything written after it.
  void patchLength16(std::size_t at) {
    const auto length = static_cast<std::uint16_t>(bytes_.size() - at - 2);
    bytes_[at] = static_cast<char>(length & 0xFF);
    bytes_[at + 1] = static_cast<char>(length >> 8);
  }

  std::size_t size() const { return bytes_.size(); }
  const std::string& bytes() const { return bytes_; }
  std::string take() { return std::move(bytes_); }

 private:
  void little(std::uint64_t v, int count) {
    for (int i = 0; i < count; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  std::string bytes_;
};

// UTF-16LE bytes back to UTF-8.
std::string fromUcs2(std::string_view bytes);
// Number of UTF-16 code units of a UTF-8 text.
std::size_t ucs2Length(std::string_view utf8);

}  // namespace tdsserver
