#include "base/hidden_code_points.h"

#include <algorithm>
#include <iterator>

namespace varnel {
namespace {

struct Range {
  char32_t first, last;
};

constexpr Range kHidden[] = {
#include "base/hidden_code_points.inc"
};

}  // namespace

bool isHiddenCodePoint(char32_t c) {
  // The first range that ends at or after c.
  const auto found = std::lower_bound(std::begin(kHidden), std::end(kHidden), c,
                                      [](const Range& range, char32_t point) { return range.last < point; });
  return found != std::end(kHidden) && found->first <= c;
}

}  // namespace varnel
