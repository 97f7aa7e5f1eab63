// Quoting helpers that keep outside text from changing a YAML document or
// a proxy rule.
#pragma once

#include <string>
#include <string_view>

namespace varnel {

// True for text made only of ASCII letters, digits, '.', '-' and '_'
// (the empty text included): such text needs no quoting anywhere.
bool isPlainText(std::string_view text);

// Appends `text` as a YAML double-quoted scalar. Invalid UTF-8 becomes U+FFFD.
void appendYamlQuoted(std::string& out, std::string_view text);

// Appends `text` as a double-quoted string in the proxy's rule syntax
// (the escapes of a Go string literal).
void appendRuleQuoted(std::string& out, std::string_view text);

}  // namespace varnel
