#include "document/traefik_document.h"

#include "base/platform.h"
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
constexpr std::string_view kBlockTail =
    ")\n      service: maintenance-service@file\n"
    "      middlewares: [\"maintenance-no-cache\"]\n"
    "      priority: 9999\n";
constexpr std::string_view kTlsTail = "      tls: \n        certResolver: acmeresolver\n\n";

bool hasNonAscii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

// Appends one host as it stands inside Host(...) and tells whether it was
// written in plain form. A non-ASCII host that converts is written in its
// IDNA form; a host holding a backquote as a rule string in double quotes.
bool appendRuleHost(std::string& rule, std::string_view host) {
  if (hasNonAscii(host)) {
    if (auto ascii = platform::idnaToAscii(host); ascii && isPlainText(*ascii)) {
      rule += '`';
      rule += *ascii;
      rule += '`';
      return true;
    }
  }
  if (host.find('`') != std::string_view::npos) {
    appendRuleQuoted(rule, host);
    return false;
  }
  rule += '`';
  rule += host;
  rule += '`';
  return isPlainText(host);
}

bool allPlain(const std::vector<std::string>& hosts) {
  for (const auto& host : hosts) {
    if (!isPlainText(host)) return false;
  }
  return true;
}


void appendRouterBlock(std::string& out, const Domain& record) {
  out += "\n    ";
  if (isPlainText(record.name)) {
    out += kRouterPrefix;
    out += record.name;
  } else {
    appendYamlQuoted(out, std::string(kRouterPrefix) + record.name);
  }
  out += ":\n      rule: ";

  if (allPlain(record.hosts)) {
    // The common case, written piece by piece without a temporary.
    out += "Host(`";
    for (std::size_t i = 0; i < record.hosts.size(); ++i) {
      if (i > 0) out += "`,`";
      out += record.hosts[i];
    }
    out += '`';
    out += kBlockTail;
  } else {
    std::string rule = "Host(";
    bool plain = true;
    for (std::size_t i = 0; i < record.hosts.size(); ++i) {
      if (i > 0) rule += ',';
      plain = appendRuleHost(rule, record.hosts[i]) && plain;
    }
    rule += ')';
    if (plain) {
      out += rule;
    } else {
      appendYamlQuoted(out, rule);
    }
    out += kBlockTail.substr(1);  // its ")" is already part of the rule
  }
  if (record.tls) out += kTlsTail;
}

}  // namespace

void renderDocument(const Records& records, std::string& out) {
  out.clear();
  // A block with TLS and a short name takes about 220 bytes.
  out.reserve(kDocumentHeader.size() + records.size() * 256);
  out += kDocumentHeader;
  for (const auto& record : records) {
    if (record->enable) appendRouterBlock(out, *record);
  }
}

std::string renderDocument(const Records& records) {
  std::string out;
  renderDocument(records, out);
  return out;
}

}  // namespace varnel
