// The table of hidden code points against the Unicode data that Debian
// ships (unicode-data): every code point of the classes it names, and no
// other, is hidden, and the maintenance page writes each as its code point.
#include "base/hidden_code_points.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "page/page_text.h"

namespace varnel {
namespace {

constexpr const char* kUnicodeDir = "/usr/share/unicode/";

std::vector<std::string> fieldsOf(std::string line) {
  line = line.substr(0, line.find('#'));
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string field; std::getline(in, field, ';');) {
    const auto first = field.find_first_not_of(' ');
    const auto last = field.find_last_not_of(' ');
    fields.push_back(first == std::string::npos ? "" : field.substr(first, last - first + 1));
  }
  return fields;
}

// Code points of the file's lines whose field `at` is one of `values`.
void addPoints(const std::string& file, std::size_t at, const std::set<std::string>& values, std::set<char32_t>& out) {
  std::ifstream in(kUnicodeDir + file);
  ASSERT_TRUE(in) << kUnicodeDir << file << " (Debian's unicode-data)";
  char32_t rangeStart = 0;
  for (std::string line; std::getline(in, line);) {
    const auto fields = fieldsOf(line);
    if (fields.size() <= at || !values.contains(fields[at])) continue;
    const std::string& points = fields[0];
    const auto dots = points.find("..");
    char32_t low = static_cast<char32_t>(std::stoul(points.substr(0, dots), nullptr, 16));
    char32_t high = dots == std::string::npos ? low : static_cast<char32_t>(std::stoul(points.substr(dots + 2), nullptr, 16));
    if (fields[1].ends_with(", First>")) {  // UnicodeData.txt gives a range as two lines
      rangeStart = low;
      continue;
    }
    if (fields[1].ends_with(", Last>")) low = rangeStart;
    for (char32_t c = low; c <= high; ++c) out.insert(c);
  }
}

std::string utf8Of(char32_t c) {
  std::string out;
  utf8::appendRune(out, c);
  return out;
}

TEST(HiddenCodePoints, AreExactlyTheClassesOfTheUnicodeData) {
  std::set<char32_t> hidden;
  addPoints("UnicodeData.txt", 2, {"Cc", "Cf", "Zl", "Zp"}, hidden);
  addPoints("DerivedCoreProperties.txt", 1, {"Default_Ignorable_Code_Point"}, hidden);
  ASSERT_GT(hidden.size(), 4000u);
  int wrong = 0;
  for (char32_t c = 0; c <= 0x10FFFF && wrong < 10; ++c) {
    if (isHiddenCodePoint(c) != hidden.contains(c)) {
      ADD_FAILURE() << std::hex << "U+" << static_cast<unsigned>(c) << (hidden.contains(c) ? " is not" : " is")
                    << " hidden (scripts/generate-hidden-code-points makes the table anew)";
      ++wrong;
    }
  }
  // Each shows as its code point on the maintenance page (surrogates are
  // not characters, and are not in the data).
  for (const char32_t c : hidden) {
    char code[16];
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
    ASSERT_EQ(htmlText("a" + utf8Of(c) + "b"), std::string("a") + code + "b");
  }
  // Text that only looks unusual stays as it is.
  for (const char* shown : {"shop.example", "b\xC3\xBC" "cher", "\xE4\xB8\xAD\xE6\x96\x87", "\xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A"}) {
    EXPECT_EQ(htmlText(shown), shown);
  }
}

}  // namespace
}  // namespace varnel
