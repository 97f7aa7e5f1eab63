/*
 * Opens one ICU converter through the function pointers handed in, keeps it for the object's life
 * and closes it at the end. A failed opening leaves the handle null, which toAscii() does not
 * check: callers ask usable() first.
 */
#include "base/icu_idna.h"

#include <limits>

namespace varnel {
namespace {

// uidna.h's options: the checks IDNA2008 makes, without transitional mapping.
constexpr std::uint32_t kCheckBidi = 0x4;
constexpr std::uint32_t kCheckContextJ = 0x8;
constexpr std::uint32_t kNontransitional = 0x10;
constexpr std::uint32_t kCheckContextO = 0x40;
constexpr int kBufferOverflow = 15;  // U_BUFFER_OVERFLOW_ERROR

}  // namespace

IcuIdna::IcuIdna(IcuIdnaFunctions functions) : functions_(functions) {
  if (!functions_.open || !functions_.nameToAscii || !functions_.close) return;
  int status = 0;
  void* idna = functions_.open(kCheckBidi | kCheckContextJ | kNontransitional | kCheckContextO, &status);
  if (status > 0) {
    if (idna) functions_.close(idna);
    return;
  }
  idna_ = idna;
}

IcuIdna::~IcuIdna() {
  if (idna_) functions_.close(idna_);
}

std::optional<std::string> IcuIdna::toAscii(std::string_view host) const {
  if (host.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
  const auto length = static_cast<std::int32_t>(host.size());
  std::string out(host.size() + 64, '\0');
  IcuIdnaInfo info;
  int status = 0;
  std::int32_t written = functions_.nameToAscii(idna_, host.data(), length, out.data(),
                                                static_cast<std::int32_t>(out.size()), &info, &status);
  if (status == kBufferOverflow && written > 0) {
    // Punycode can be longer than the UTF-8 it encodes; ICU says by how much.
    out.assign(static_cast<std::size_t>(written), '\0');
    info = IcuIdnaInfo();
    // ICU functions return at once when handed a failure code, so the overflow must be cleared
    // before the second call.
    status = 0;
    // The buffer now has no room for a terminating NUL; ICU reports that as a warning, which is
    // negative and passes the check below.
    written = functions_.nameToAscii(idna_, host.data(), length, out.data(), written, &info, &status);
  }
  // Faults in the name itself arrive in info.errors while status still says success.
  if (status > 0 || info.errors != 0 || written < 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace varnel
