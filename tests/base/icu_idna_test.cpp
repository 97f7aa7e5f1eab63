// The converter Windows uses where it carries ICU, run here against this
// system's ICU: it must give what libidn2 gives the service elsewhere.
#include "base/icu_idna.h"

#include <gtest/gtest.h>
#include <unicode/uidna.h>

#include "base/platform.h"

namespace varnel {
namespace {

// ICU's functions with the shapes that IcuIdna takes.
void* open(std::uint32_t options, int* status) {
  UErrorCode error = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(options, &error);
  *status = error;
  return idna;
}
std::int32_t nameToAscii(const void* idna, const char* name, std::int32_t length, char* out, std::int32_t capacity,
                         IcuIdnaInfo* info, int* status) {
  UIDNAInfo icuInfo = UIDNA_INFO_INITIALIZER;
  UErrorCode error = U_ZERO_ERROR;
  const std::int32_t written =
      uidna_nameToASCII_UTF8(static_cast<const UIDNA*>(idna), name, length, out, capacity, &icuInfo, &error);
  info->errors = icuInfo.errors;
  *status = error;
  return written;
}
void close(void* idna) { uidna_close(static_cast<UIDNA*>(idna)); }

TEST(IcuIdna, GivesWhatLibidn2GivesNontransitional) {
  static_assert(sizeof(IcuIdnaInfo) == sizeof(UIDNAInfo));
  const IcuIdna icu({open, nameToAscii, close});
  ASSERT_TRUE(icu.usable());
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"b\xC3\xBC" "cher.example", "xn--bcher-kva.example"},
      {"B\xC3\x9C" "CHER.Example", "xn--bcher-kva.example"},
      // The four characters that transitional mapping changes.
      {"fa\xC3\x9F.example", "xn--fa-hia.example"},
      {"\xCE\xB5\xCE\xBB\xCE\xBB\xCE\xAC\xCF\x82.example", "xn--hxarsa0b.example"},
      {"\xD9\x86\xD8\xA7\xD9\x85\xD9\x87\xE2\x80\x8C\xD8\xA7\xDB\x8C.example", "xn--mgba3gch31f060k.example"},
      {"p\xE2\x80\x8Dq.example", std::nullopt},  // a joiner outside the scripts that use it
      {"\xD8\xA7\xD9\x84\xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A\xD8\xA9.example", "xn--mgbcd4a2b0d2b.example"},
      {"1\xD8\xA7.example", std::nullopt},  // the bidi rule
      {"xn--zz.example", std::nullopt},
      {"\xEF\xBC\xA1.example", "a.example"},  // a full-width letter
      {"a\xE3\x80\x82" "b\xC3\xA9", "a.xn--b-bga"},  // an ideographic full stop
  };
  for (const auto& [host, ascii] : cases) {
    EXPECT_EQ(icu.toAscii(host), ascii) << host;
    EXPECT_EQ(platform::idnaToAscii(host), ascii) << host << " (libidn2)";
  }
  // Longer in ASCII than in UTF-8: the output buffer grows.
  std::string longHost;
  for (int i = 0; i < 20; ++i) longHost += "\xC3\xA9.";
  longHost += "example";
  const auto converted = icu.toAscii(longHost);
  ASSERT_TRUE(converted);
  EXPECT_EQ(converted, platform::idnaToAscii(longHost));
  EXPECT_GT(converted->size(), longHost.size());
}

TEST(IcuIdna, IsNotUsableWithoutItsFunctions) {
  EXPECT_FALSE(IcuIdna({}).usable());
  EXPECT_FALSE(IcuIdna({open, nullptr, close}).usable());
}

}  // namespace
}  // namespace varnel
