#include "document/traefik_document.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "base/platform.h"
#include "base/utf8.h"
#include "document/yaml_text.h"

namespace varnel {

const std::string_view kDocumentHeader =
    "\n"
    "http:\n"
    "  middlewares:\n"
    "    maintenance-no-cache:\n"
    "      headers:\n"
    "        customResponseHeaders:\n"
    "          Cache-Control: \"no-store, no-cache, must-revalidate, proxy-revalidate\"\n"
    "          Pragma: \"no-cache\"\n"
    "          Expires: \"0\"\n"
    "  routers:\n";

namespace {

constexpr std::string_view kRouterPrefix = "maintenance-router-";
// In bytes, which are never fewer than the characters they encode; with room
// to spare under YAML's limit of 1024 characters.
constexpr std::size_t kLongestImplicitKey = 1000;
// One Host() per host, joined by "||": the form both rule syntaxes of the
// proxy read (its newer one refuses several hosts in one Host()).
constexpr std::string_view kNextHost = "`) || Host(`";
constexpr std::string_view kBlockTail =
    ")\n      service: maintenance-service@file\n"
    "      middlewares: [\"maintenance-no-cache\"]\n"
    "      priority: 9999\n";
constexpr std::string_view kTlsTail = "      tls: \n        certResolver: acmeresolver\n\n";
// The proxy knows a router as "<name>@http", and looks a middleware named
// without "@" up in the provider named after the router's first "@": for
// "shop@eu" that is "eu", which has no such middleware, and the proxy
// refuses the router, so the site would stay out of maintenance. Such a
// router names the middleware with its provider.
constexpr std::string_view kBlockTailForNameWithAt =
    ")\n      service: maintenance-service@file\n"
    "      middlewares: [\"maintenance-no-cache@http\"]\n"
    "      priority: 9999\n";

bool hasNonAscii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

// Go drops a carriage return inside a raw string and refuses a NUL, and no
// control character belongs in a host: such hosts go in double quotes.
bool hasControl(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // U+0080 to U+009F
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      return true;
    }
  }
  return false;
}

// Appends one host as it stands inside Host(...) and tells whether it was
// written in plain form. A non-ASCII host that converts is written in its
// IDNA form; a host holding a backquote or a control character as a rule
// string in double quotes.
bool appendRuleHost(std::string& rule, std::string_view host) {
  if (hasNonAscii(host)) {
    if (auto ascii = platform::idnaToAscii(host); ascii && isPlainText(*ascii)) {
      rule += '`';
      rule += *ascii;
      rule += '`';
      return true;
    }
  }
  if (host.find('`') != std::string_view::npos || hasControl(host)) {
    appendRuleQuoted(rule, host);
    return false;
  }
  rule += '`';
  rule += host;
  rule += '`';
  return isPlainText(host);
}

// Plain and not empty: written as they are, and every one matchable.
bool allPlain(const std::vector<std::string>& hosts) {
  for (const auto& host : hosts) {
    if (host.empty() || !isPlainText(host)) return false;
  }
  return true;
}

// The hosts without those the proxy cannot match, when that leaves any:
// otherwise the proxy refuses the whole rule, and the good hosts leave
// maintenance with the bad. Nullopt when every host stays.
std::optional<std::vector<std::string>> matchableHosts(const std::vector<std::string>& hosts) {
  std::vector<std::string> kept;
  for (const auto& host : hosts) {
    if (proxyCanMatch(host)) kept.push_back(host);
  }
  if (kept.empty() || kept.size() == hosts.size()) return std::nullopt;
  return kept;
}

// The names already seen, for one render: open addressing, no allocation
// per name. A slot holds the high half of the name's hash and its index
// into the names (0 for an empty slot), so that a probe rarely has to
// look at the name itself.
class NameSet {
 public:
  explicit NameSet(std::size_t expected) : slots_(std::bit_ceil(std::max<std::size_t>(16, expected * 2)), 0) {
    names_.reserve(expected);
  }

  // False when the name is in the set already.
  bool insert(std::string_view name) {
    const std::uint64_t hash = std::hash<std::string_view>{}(name);
    const std::uint64_t tag = hash & 0xFFFFFFFF00000000ULL;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const std::uint64_t slot = slots_[i];
      if (slot == 0) {
        names_.push_back(name);
        slots_[i] = tag | names_.size();
        return true;
      }
      if ((slot & 0xFFFFFFFF00000000ULL) == tag && names_[(slot & 0xFFFFFFFF) - 1] == name) return false;
    }
  }

 private:
  std::vector<std::uint64_t> slots_;
  std::vector<std::string_view> names_;
};

// Returns false when hosts were left out of the rule. `ruleSuffix` follows
// the host rule, which then goes in parentheses.
bool appendRouterBlock(std::string& out, const Domain& record, std::string_view ruleSuffix) {
  const std::string_view tail =
      record.name.find('@') == std::string::npos ? kBlockTail : kBlockTailForNameWithAt;
  out += "\n    ";
  const std::size_t keyStart = out.size();
  if (isPlainText(record.name)) {
    out += kRouterPrefix;
    out += record.name;
  } else {
    appendYamlQuoted(out, std::string(kRouterPrefix) + record.name);
  }
  if (out.size() - keyStart > kLongestImplicitKey) {
    // YAML limits implicit keys to 1024 characters; longer ones need the explicit form.
    out.insert(keyStart, "? ");
    out += "\n    :\n      rule: ";
  } else {
    out += ":\n      rule: ";
  }

  bool complete = true;
  if (allPlain(record.hosts)) {
    // The common case, written piece by piece without a temporary.
    if (!ruleSuffix.empty()) out += '(';
    out += "Host(`";
    for (std::size_t i = 0; i < record.hosts.size(); ++i) {
      if (i > 0) out += kNextHost;
      out += record.hosts[i];
    }
    out += "`)";
    if (!ruleSuffix.empty()) {
      out += ')';
      out += ruleSuffix;
    }
    out += tail.substr(1);  // its ")" is already part of the rule
  } else {
    const auto kept = matchableHosts(record.hosts);
    complete = !kept;
    const std::vector<std::string>& hosts = kept ? *kept : record.hosts;
    std::string rule = "Host(";
    bool plain = true;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      if (i > 0) rule += ") || Host(";
      plain = appendRuleHost(rule, hosts[i]) && plain;
    }
    rule += ')';
    if (!ruleSuffix.empty()) rule = "(" + rule + ")" + std::string(ruleSuffix);
    if (plain) {
      out += rule;
    } else {
      appendYamlQuoted(out, rule);
    }
    out += tail.substr(1);  // its ")" is already part of the rule
  }
  if (record.tls) out += kTlsTail;
  return complete;
}

}  // namespace

bool proxyCanMatch(std::string_view host) {
  if (host.empty()) return false;
  if (hasNonAscii(host)) {
    const auto ascii = platform::idnaToAscii(host);
    return ascii && !ascii->empty() && !hasNonAscii(*ascii) && !hasControl(*ascii);
  }
  return !hasControl(host);
}

std::string renderDocument(const Records& records) {
  std::vector<std::string> ignored;
  return renderDocument(records, "", ignored);
}

std::string renderDocument(const Records& records, std::string_view ruleSuffix, std::vector<std::string>& hostsLeftOut) {
  std::string out;
  // A block with TLS and a short name takes about 220 bytes.
  out.reserve(kDocumentHeader.size() + records.size() * 256);
  out += kDocumentHeader;
  // One router per name, that of the first record with it: the one the API
  // changes. Strict readers, the proxy's among them, refuse repeated keys.
  // Names are compared as the reader will see them: bytes that are not
  // UTF-8 are written as U+FFFD, so two names may differ only there.
  NameSet named(records.size());
  std::deque<std::string> replacedNames;  // stable storage for the views in `named`
  for (const auto& record : records) {
    std::string_view name = record->name;
    if (!utf8::isValid(name)) name = replacedNames.emplace_back(utf8::replaceInvalid(name));
    // The maintenance host's own router is never bypassed: the team the
    // bypass is for must still reach the maintenance page itself.
    const std::string_view suffix = record->name == maintenanceHost ? std::string_view() : ruleSuffix;
    if (named.insert(name) && record->enable && !appendRouterBlock(out, *record, suffix)) {
      hostsLeftOut.push_back(record->name);
    }
  }
  return out;
}

}  // namespace varnel
