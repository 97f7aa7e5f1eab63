// Host names to their ASCII form by UTS #46, nontransitional as browsers now
// are: "faß.example" is xn--fa-hia.example, as libidn2 gives, where Windows'
// IdnToAscii gives fass.example, a host no browser asks for. Through ICU's C
// interface, whose functions come from whatever ICU the system carries
// (Windows 10 has one): they are handed in as pointers, so no ICU header or
// library is needed to build this.
//
// Thread-safety: toAscii may be called from any thread at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnel {

// ICU's UIDNAInfo, field for field.
struct IcuIdnaInfo {
  std::int16_t size = sizeof(IcuIdnaInfo);
  std::int8_t isTransitionalDifferent = 0;
  std::int8_t reserved = 0;
  std::uint32_t errors = 0;
  std::int32_t reservedInts[2] = {0, 0};
};

// uidna_openUTS46, uidna_nameToASCII_UTF8 and uidna_close; `status` is ICU's
// UErrorCode, above zero for a failure.
struct IcuIdnaFunctions {
  void* (*open)(std::uint32_t options, int* status) = nullptr;
  std::int32_t (*nameToAscii)(const void* idna, const char* name, std::int32_t length, char* out,
                              std::int32_t capacity, IcuIdnaInfo* info, int* status) = nullptr;
  void (*close)(void* idna) = nullptr;
};

class IcuIdna {
 public:
  // Not usable when a function is missing or ICU refuses the options.
  explicit IcuIdna(IcuIdnaFunctions functions);
  ~IcuIdna();
  IcuIdna(const IcuIdna&) = delete;
  IcuIdna& operator=(const IcuIdna&) = delete;

  bool usable() const { return idna_ != nullptr; }

  // The ASCII form, or nullopt when the name has none: ICU reports an error
  // for it (a joiner out of context, a label that breaks the bidi rule).
  // Must be usable.
  std::optional<std::string> toAscii(std::string_view host) const;

 private:
  IcuIdnaFunctions functions_;
  void* idna_ = nullptr;
};

}  // namespace varnel
