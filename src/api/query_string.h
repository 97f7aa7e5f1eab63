// The query part of a request target, read as form text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnel {

// The first value of `name` in query order, or nullopt when no piece names
// it. Pieces are cut at '&' only; empty pieces are dropped; a piece splits
// at its first '='; '+' reads as a space and %XX as a byte. A piece holding
// a ';' or a bad escape is skipped.
std::optional<std::string> firstQueryValue(std::string_view rawQuery, std::string_view name);

}  // namespace varnel
