/*
 * Renders the site list as one JSON object, in a single pass over the records. For each record,
 * renderSiteList writes the name, passes the hosts to appendHost and any change note to
 * appendChange, then checks the name against those already seen to mark later duplicates.
 * siteListForm wraps that renderer with its response headers for a DocumentHandler.
 */
#include "status/site_list_json.h"

#include <deque>
#include <string_view>
#include <unordered_set>

#include "base/platform.h"
#include "document/traefik_document.h"
#include "base/utf8.h"
#include "domains/domain_json.h"
#include "domains/site_change.h"

namespace varnel {
namespace {

// The cast matters where char is signed: bytes from 0x80 up would be negative there and pass as
// ASCII. An empty text counts as ASCII.
bool isAscii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

void appendHost(std::string& out, const std::string& host) {
  out += "{\"host\":";
  appendJsonString(out, host);
  if (!isAscii(host)) {
    // A host with no IDNA form is still listed, just without the "ascii" member.
    if (const auto ascii = platform::idnaToAscii(host); ascii && *ascii != host) {
      out += ",\"ascii\":";
      appendJsonString(out, *ascii);
    }
  }
  if (!proxyCanMatch(host)) out += ",\"unmatchable\":true";
  out += '}';
}

// Who made the change that the site's state comes from, when, until when, and why.
void appendChange(std::string& out, const ChangeNote& note) {
  out += ",\"change\":{\"by\":";
  appendJsonString(out, note.by);
  // The timestamp goes in unescaped, since an RFC 3339 text holds nothing that JSON escapes.
  out += ",\"at\":\"" + formatRfc3339(note.at) + "\"";
  if (note.until) out += ",\"until\":\"" + formatRfc3339(*note.until) + "\"";
  if (note.message) {
    out += ",\"message\":";
    appendJsonString(out, *note.message);
  }
  out += '}';
}

}  // namespace

std::string renderSiteList(const Records& records) {
  std::string out;
  // A short record takes about 100 bytes.
  out.reserve(16 + records.size() * 112);
  out += "{\"sites\":[";
  // Names compared as the proxy's document compares them: bytes that are
  // not UTF-8 read as U+FFFD.
  std::unordered_set<std::string_view> named;
  // A deque leaves its elements in place as it grows; a vector would move the strings and leave
  // the views dangling.
  std::deque<std::string> replacedNames;  // stable storage for views in `named`
  named.reserve(records.size());
  bool first = true;
  for (const auto& record : records) {
    if (!first) out += ',';
    first = false;
    out += "{\"name\":";
    appendJsonString(out, record->name);
    out += ",\"hosts\":[";
    for (std::size_t i = 0; i < record->hosts.size(); ++i) {
      if (i > 0) out += ',';
      appendHost(out, record->hosts[i]);
    }
    out += "],\"enable\":";
    out += record->enable ? "true" : "false";
    out += ",\"tls\":";
    out += record->tls ? "true" : "false";
    if (record->change) appendChange(out, *record->change);
    std::string_view name = record->name;
    if (!utf8::isValid(name)) name = replacedNames.emplace_back(utf8::replaceInvalid(name));
    // The insert fails when an earlier record has the name. Names "a\xFF" and "a\xFE" both read as
    // "a" and U+FFFD, so the second is shadowed.
    if (!named.insert(name).second) out += ",\"shadowed\":true";
    out += '}';
  }
  out += "]}";
  return out;
}

DocumentForm siteListForm(std::size_t kernelCopyFrom) {
  return DocumentForm{
      .headerLines = "Content-Type: application/json\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-cache\r\n",
      .render = [](const Records& records, std::vector<std::string>&) { return renderSiteList(records); },
      .kernelCopyFrom = kernelCopyFrom};
}

}  // namespace varnel
