/*
 * Parses by consuming: every reader takes a string_view by reference and cuts off the front what
 * it has accepted, so what is left tells the caller where reading stopped. readRuleHosts and
 * readRule share one host-list reader and differ in what they allow after it. A mismatch gives
 * nullopt at once, with no partial result. resolvedMiddleware stands apart and works on names
 * alone.
 */
#include "support/rule_reader.h"

#include <string_view>

#include "base/hex.h"
#include "base/utf8.h"

namespace varnel::testing {
namespace {

// The value of `digits` hexadecimal digits at the front of `text`, or -1.
long hexAt(std::string_view text, std::size_t digits) {
  // Too few characters left is a failure, so an escape cut off by the end of the text is refused.
  // With at most four digits the value stays within 65535, and -1 cannot be mistaken for one.
  if (text.size() < digits) return -1;
  long value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const int digit = hex::digitValue(text[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// Reads one host at the front of `rest` and moves past it.
std::optional<std::string> readHost(std::string_view& rest) {
  if (rest.empty()) return std::nullopt;
  const char quote = rest.front();
  rest.remove_prefix(1);
  std::string host;
  if (quote == '`') {
    const auto close = rest.find('`');
    if (close == std::string_view::npos) return std::nullopt;
    // As Go reads a raw string: a carriage return is dropped, a NUL refused.
    for (const char c : rest.substr(0, close)) {
      if (c == '\0') return std::nullopt;
      if (c != '\r') host += c;
    }
    rest.remove_prefix(close + 1);
    return host;
  }
  if (quote != '"') return std::nullopt;
  while (!rest.empty() && rest.front() != '"') {
    if (rest.front() == '\0' || rest.front() == '\n') return std::nullopt;  // Go refuses both in a string
    if (rest.front() != '\\') {
      host += rest.front();
      rest.remove_prefix(1);
      continue;
    }
    if (rest.size() < 2) return std::nullopt;
    const char kind = rest[1];
    // Backslash and kind both go, so that hexAt finds the digits at the front.
    rest.remove_prefix(2);
    if (kind == 'n') host += '\n';
    else if (kind == 't') host += '\t';
    else if (kind == 'r') host += '\r';
    else if (kind == '"' || kind == '\\') host += kind;
    else if (kind == 'x' || kind == 'u') {
      const std::size_t digits = kind == 'x' ? 2 : 4;
      const long value = hexAt(rest, digits);
      if (value < 0) return std::nullopt;
      host += kind == 'x' ? std::string(1, static_cast<char>(value))
                          : utf8::fromUtf16(std::u16string(1, static_cast<char16_t>(value)));
      rest.remove_prefix(digits);
    } else {
      return std::nullopt;
    }
  }
  // The loop also ends when the text runs out; then the closing quote never came.
  if (rest.empty()) return std::nullopt;
  rest.remove_prefix(1);
  return host;
}

}  // namespace

namespace {

// Reads Host(h) || Host(h) ... at the front of `rest`, up to the end or to
// an unmatched ')'.
std::optional<std::vector<std::string>> readHosts(std::string_view& rest) {
  constexpr std::string_view kOpen = "Host(";
  constexpr std::string_view kJoin = " || ";
  std::vector<std::string> hosts;
  for (;;) {
    if (!rest.starts_with(kOpen)) return std::nullopt;
    rest.remove_prefix(kOpen.size());
    auto host = readHost(rest);
    if (!host || !rest.starts_with(")")) return std::nullopt;
    rest.remove_prefix(1);
    hosts.push_back(std::move(*host));
    // The ")" stays in `rest`: readRuleHosts refuses it as a leftover, readRule needs it to close
    // its group.
    if (rest.empty() || rest.starts_with(")")) return hosts;
    if (!rest.starts_with(kJoin)) return std::nullopt;
    rest.remove_prefix(kJoin.size());
  }
}

}  // namespace

std::optional<std::vector<std::string>> readRuleHosts(const std::string& rule) {
  std::string_view rest = rule;
  auto hosts = readHosts(rest);
  if (!hosts || !rest.empty()) return std::nullopt;
  return hosts;
}

std::optional<Rule> readRule(const std::string& text) {
  if (!text.starts_with("(")) {
    auto hosts = readRuleHosts(text);
    if (!hosts) return std::nullopt;
    return Rule{std::move(*hosts), {}};
  }
  // Cut from a view, since text.substr(1) would make a temporary string and leave `rest` dangling.
  std::string_view rest = std::string_view(text).substr(1);
  auto hosts = readHosts(rest);
  if (!hosts || !rest.starts_with(")")) return std::nullopt;
  rest.remove_prefix(1);
  Rule rule{std::move(*hosts), {}};
  constexpr std::string_view kNot = " && !ClientIP(";
  while (!rest.empty()) {
    if (!rest.starts_with(kNot)) return std::nullopt;
    rest.remove_prefix(kNot.size());
    // A range is quoted like a host, so either quoting is accepted.
    auto range = readHost(rest);
    if (!range || !rest.starts_with(")")) return std::nullopt;
    rest.remove_prefix(1);
    rule.clientsLetThrough.push_back(std::move(*range));
  }
  if (rule.clientsLetThrough.empty()) return std::nullopt;  // parentheses for nothing
  return rule;
}

std::string resolvedMiddleware(const std::string& routerKey, const std::string& middleware) {
  if (middleware.find('@') != std::string::npos) return middleware;
  // Router "a@b" becomes "a@b@http", so "page" resolves to "page@b"; router "a" gives "page@http",
  // where no second "@" is found and substr runs to the end.
  const std::string qualified = routerKey + "@http";
  const std::size_t at = qualified.find('@');
  return middleware + "@" + qualified.substr(at + 1, qualified.find('@', at + 1) - at - 1);
}

}  // namespace varnel::testing
