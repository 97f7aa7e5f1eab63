#include "base/json_escapes.h"

#include "base/hex.h"

namespace varnel {
namespace {

// The code unit of the four hexadecimal digits at `at`, or -1.
long codeUnitAt(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return -1;
  long unit = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const int digit = hex::digitValue(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool isHighHalf(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowHalf(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::optional<std::string> replaceLoneSurrogateEscapes(std::string_view json) {
  std::optional<std::string> mended;
  bool inString = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (!inString || c == '"') {
      if (c == '"') inString = !inString;
      continue;
    }
    if (c != '\\' || i + 1 == json.size()) continue;
    if (json[i + 1] != 'u') {
      ++i;  // the escaped character, which may be a quote or a backslash
      continue;
    }
    const long unit = codeUnitAt(json, i + 2);
    if (unit < 0) continue;  // malformed: the parser reports it
    if (isHighHalf(unit) && json.substr(i + 6, 2) == "\\u" && isLowHalf(codeUnitAt(json, i + 8))) {
      i += 11;  // a pair
      continue;
    }
    if (isHighHalf(unit) || isLowHalf(unit)) {
      if (!mended) mended.emplace(json);
      mended->replace(i, 6, "\\ufffd");
    }
    i += 5;
  }
  return mended;
}

}  // namespace varnel
