/*
 * Converts between duration text and a count of nanoseconds. Parsing eats the text from the front,
 * one number and unit at a time, and adds each to an unsigned total; the sign is applied last.
 * Formatting picks one small unit below a second and hours, minutes and seconds above it. Both
 * sides work on unsigned magnitudes, because the lowest 64-bit value has no positive counterpart.
 */
#include "base/duration.h"

#include <cstdint>
#include <optional>

#include "base/contract_texts.h"
#include "base/hex.h"

namespace varnel {
namespace {

// 2^63: the magnitude of the lowest 64-bit count, and one more than the highest.
constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;

std::optional<std::uint64_t> unitNanoseconds(std::string_view unit) {
  if (unit == "ns") return 1;
  // The micro sign (U+00B5) and the Greek letter mu (U+03BC) look alike and are typed for each
  // other, so both are taken, as UTF-8.
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000;
  if (unit == "h") return 3'600'000'000'000;
  return std::nullopt;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string quoteDurationText(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x20 || byte >= 0x80) {
      out += "\\x";
      hex::append(out, byte, 2);
      continue;
    }
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  const std::string_view original = text;
  // Quotes the untouched input, since `text` shrinks as it is read.
  const auto invalid = [&] { return fail(std::string(texts::kInvalidDuration) + quoteDurationText(original)); };

  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Zero is the one number that needs no unit, with or without a sign. A sign with nothing after
  // it is refused on the next line.
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return invalid();

  std::uint64_t total = 0;
  while (!text.empty()) {
    if (!(text[0] == '.' || isDigit(text[0]))) return invalid();

    // Whole part; more digits than fit is an error.
    std::uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < text.size() && isDigit(text[i]); ++i) {
      // Tested before multiplying, so that the product cannot wrap around and pass the test below.
      if (whole > kLimit / 10) return invalid();
      whole = whole * 10 + static_cast<std::uint64_t>(text[i] - '0');
      if (whole > kLimit) return invalid();
    }
    const bool hasWhole = i > 0;
    text.remove_prefix(i);

    // Fraction; digits beyond what fits are read and ignored.
    std::uint64_t fraction = 0;
    double scale = 1;
    bool hasFraction = false;
    if (!text.empty() && text[0] == '.') {
      text.remove_prefix(1);
      bool overflow = false;
      std::size_t j = 0;
      for (; j < text.size() && isDigit(text[j]); ++j) {
        // Once a digit does not fit, the later ones are skipped too, which keeps `fraction` and
        // `scale` in step.
        if (overflow) continue;
        if (fraction > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const std::uint64_t next = fraction * 10 + static_cast<std::uint64_t>(text[j] - '0');
        if (next > kLimit) {
          overflow = true;
          continue;
        }
        fraction = next;
        scale *= 10;
      }
      hasFraction = j > 0;
      text.remove_prefix(j);
    }
    // One side of the point is enough: "1.s" and ".5s" pass, "." and ".s" do not.
    if (!hasWhole && !hasFraction) return invalid();

    std::size_t unitLength = 0;
    // The unit runs up to the next digit or point, so "1h30m" gives "h" first. A space counts as
    // part of the unit: "1h 30m" fails with the unknown unit "h ".
    while (unitLength < text.size() && text[unitLength] != '.' && !isDigit(text[unitLength])) {
      ++unitLength;
    }
    if (unitLength == 0) {
      return fail("time: missing unit in duration " + quoteDurationText(original));
    }
    const std::string_view unitText = text.substr(0, unitLength);
    text.remove_prefix(unitLength);
    const auto unit = unitNanoseconds(unitText);
    if (!unit) {
      return fail("time: unknown unit " + quoteDurationText(unitText) + " in duration " +
                  quoteDurationText(original));
    }

    // Dividing the limit instead of multiplying first keeps the product on the next line from
    // wrapping.
    if (whole > kLimit / *unit) return invalid();
    std::uint64_t value = whole * *unit;
    if (fraction > 0) {
      // For "1.5h", fraction 5 and scale 10 give 5 * (3.6e12 / 10) = 1.8e12 on top of 3.6e12. What
      // is left below a nanosecond is cut off.
      value += static_cast<std::uint64_t>(static_cast<double>(fraction) *
                                          (static_cast<double>(*unit) / scale));
      if (value > kLimit) return invalid();
    }
    total += value;
    if (total > kLimit) return invalid();
  }

  if (negative) {
    // -2^63 is representable, so the limit is inclusive here.
    return std::chrono::nanoseconds(static_cast<std::int64_t>(0 - total));
  }
  // A positive count ends at 2^63 - 1, so exactly 2^63 is refused here although it passes with a
  // minus sign.
  if (total > kLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

namespace {

// Writes v / 10^precision with the trailing zeros of the fraction dropped.
void appendDecimal(std::string& out, std::uint64_t v, int precision) {
  std::string digits = std::to_string(v);
  if (precision == 0) {
    out += digits;
    return;
  }
  // Leaves at least one digit before the point: 5 with precision 3 becomes "0005", split into "0"
  // and "005".
  if (static_cast<int>(digits.size()) <= precision) {
    digits.insert(0, static_cast<std::size_t>(precision) - digits.size() + 1, '0');
  }
  std::string whole = digits.substr(0, digits.size() - static_cast<std::size_t>(precision));
  std::string fraction = digits.substr(whole.size());
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  out += whole;
  if (!fraction.empty()) out += "." + fraction;
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  std::int64_t signedCount = d.count();
  if (signedCount == 0) return "0s";
  std::string out;
  const bool negative = signedCount < 0;
  // Negated as unsigned, because negating the lowest signed value would overflow.
  std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(signedCount)
                             : static_cast<std::uint64_t>(signedCount);
  if (negative) out += '-';

  if (u < 1'000'000'000) {
    // Below one second: a single unit, with a fraction where needed.
    if (u < 1'000) {
      appendDecimal(out, u, 0);
      out += "ns";
    } else if (u < 1'000'000) {
      appendDecimal(out, u, 3);
      out += "\xC2\xB5s";
    } else {
      appendDecimal(out, u, 6);
      out += "ms";
    }
    return out;
  }

  const std::uint64_t hours = u / 3'600'000'000'000;
  u -= hours * 3'600'000'000'000;
  const std::uint64_t minutes = u / 60'000'000'000;
  u -= minutes * 60'000'000'000;
  if (hours > 0) out += std::to_string(hours) + "h";
  // After hours the minutes are written even when they are 0: 3600 seconds read "1h0m0s".
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  // The rest is under a minute, in nanoseconds: 30,500,000,000 is written as "30.5".
  appendDecimal(out, u, 9);
  out += "s";
  return out;
}

}  // namespace varnel
