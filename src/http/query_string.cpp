/*
 * Walks the raw query piece by piece, cut at '&', and returns the decoded value of the first
 * readable piece whose decoded key matches.
 */
#include "http/query_string.h"

#include "http/url_path.h"

namespace varnel {

std::optional<std::string> firstQueryValue(std::string_view rawQuery, std::string_view name) {
  while (!rawQuery.empty()) {
    const auto amp = rawQuery.find('&');
    const std::string_view piece = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    const auto eq = piece.find('=');
    const auto key = percentDecode(piece.substr(0, eq), true);
    // A key without '=' has an empty value: "a&b=1" gives "" for "a", not nullopt.
    const auto value = eq == std::string_view::npos ? std::optional<std::string>("")
                                                    : percentDecode(piece.substr(eq + 1), true);
    // A piece that fails to decode is passed over, so a later one of the same name can still
    // match.
    if (!key || !value) continue;
    if (*key == name) return value;
  }
  return std::nullopt;
}

}  // namespace varnel
