// Escapes in JSON text as it arrives, before a parser reads it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnel {

// JSON's grammar lets a \u escape name one half of a surrogate pair alone
// (JavaScript's JSON.stringify writes one for a string cut between the
// halves), but the parser refuses such text. This gives `json` with each lone
// half's escape replaced by U+FFFD's, "\ufffd", as a string's decoder that
// meets one is to read it. Escapes are found inside strings only, past an
// escaped backslash; a pair stays as it is. Both escapes are six bytes, so
// every other byte keeps its offset. Nullopt when there is nothing to replace.
std::optional<std::string> replaceLoneSurrogateEscapes(std::string_view json);

}  // namespace varnel
