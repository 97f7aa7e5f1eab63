// Any names and hosts, any code points: the document always reads back as
// YAML with exactly one router per name whose first record is enabled, each
// finding its middleware as the proxy looks it up; it holds only characters
// YAML allows in a stream, and no implicit key over YAML's limit; the status
// page's list of the same records is JSON that keeps them as text.
#include <libdeflate.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "document/document_handler.h"
#include "document/traefik_document.h"
#include "status/site_list_json.h"
#include "support/rule_reader.h"

namespace {

// YAML 1.2's printable characters: what a stream may hold as it is.
bool isYamlPrintable(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0x7E) || c == 0x85 ||
         (c >= 0xA0 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

void checkStream(const std::string& document) {
  std::string_view rest = document;
  while (!rest.empty()) {
    const auto decoded = varnel::utf8::decodeFront(rest);
    if (decoded.rune == varnel::utf8::kInvalid || !isYamlPrintable(decoded.rune)) std::abort();
    rest.remove_prefix(decoded.width);
  }
  // Router keys stand at an indentation of four; an implicit one must be short.
  std::size_t lineStart = 0;
  while (lineStart < document.size()) {
    const std::size_t lineEnd = std::min(document.find('\n', lineStart), document.size());
    const std::string_view line(document.data() + lineStart, lineEnd - lineStart);
    const bool routerKey = line.starts_with("    ") && line.size() > 4 && line[4] != ' ';
    if (routerKey && !line.starts_with("    ? ") && line != "    :" && line.size() > 4 + 1024) std::abort();
    lineStart = lineEnd + 1;
  }
}

// The handler's shared rendering is the fresh one, and its gzip form
// decompresses to it.
void checkCachedForms(const varnel::Records& records, const std::string& document) {
  varnel::DomainList list;
  list.replace(records);
  const varnel::DocumentHandler handler(list);
  if (handler.serve(varnel::Request{}).shared->body != document) std::abort();
  varnel::Request asksGzip;
  asksGzip.acceptEncoding = "gzip";
  const auto gzip = handler.serve(asksGzip);
  std::string plain(document.size(), '\0');
  std::size_t size = 0;
  auto* decompressor = libdeflate_alloc_decompressor();
  const auto result = libdeflate_gzip_decompress(decompressor, gzip.shared->body.data(), gzip.shared->body.size(),
                                                 plain.data(), plain.size(), &size);
  libdeflate_free_decompressor(decompressor);
  if (result != LIBDEFLATE_SUCCESS || size != document.size() || plain != document) std::abort();
}

// The status page's list of the same records: JSON with every record in
// order, each name as the reader sees it, the first of each name unshadowed,
// and no byte that could open a tag or end a script.
void checkSiteList(const varnel::Records& records) {
  const std::string body = varnel::renderSiteList(records);
  if (body.find_first_of("<>&") != std::string::npos) std::abort();
  nlohmann::json list;
  try {
    list = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception&) {
    std::abort();
  }
  const auto& sites = list["sites"];
  if (sites.size() != records.size()) std::abort();
  std::set<std::string> named;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string name = varnel::utf8::replaceInvalid(records[i]->name);
    if (sites[i]["name"] != name || sites[i]["hosts"].size() != records[i]->hosts.size()) std::abort();
    if (sites[i].contains("shadowed") == named.insert(name).second) std::abort();
  }
}

}  // namespace

// Input: records separated by 0x1E; in each, fields separated by 0x1F:
// flags byte, name, hosts...
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  varnel::Records records;
  std::set<std::string> expected;
  std::set<std::string> named;  // as the reader sees them
  std::map<std::string, std::size_t> hostCounts;  // by router key
  std::size_t enabled = 0;
  std::size_t start = 0;
  while (start <= input.size() && records.size() < 64) {
    const std::size_t end = std::min(input.find('\x1E', start), input.size());
    const std::string chunk = input.substr(start, end - start);
    start = end + 1;
    varnel::Domain record;
    std::size_t fieldStart = 0;
    int field = 0;
    while (fieldStart <= chunk.size()) {
      const std::size_t fieldEnd = std::min(chunk.find('\x1F', fieldStart), chunk.size());
      const std::string value = chunk.substr(fieldStart, fieldEnd - fieldStart);
      fieldStart = fieldEnd + 1;
      if (field == 0) {
        record.enable = value.empty() || (value[0] & 1);
        record.tls = !value.empty() && (value[0] & 2);
      } else if (field == 1) {
        record.name = value;
      } else {
        record.hosts.push_back(value);
      }
      ++field;
    }
    // The first record of a name decides whether it has a router.
    if (named.insert(varnel::utf8::replaceInvalid(record.name)).second && record.enable) {
      expected.insert("maintenance-router-" + varnel::utf8::replaceInvalid(record.name));
      hostCounts["maintenance-router-" + varnel::utf8::replaceInvalid(record.name)] = record.hosts.size();
      ++enabled;
    }
    records.push_back(std::make_shared<const varnel::Domain>(std::move(record)));
  }
  std::vector<std::string> hostsLeftOut;
  const std::string document = varnel::renderDocument(records, "", hostsLeftOut);
  if (varnel::renderDocument(records) != document) std::abort();
  std::set<std::string> shortened;  // router keys whose rule leaves hosts out
  for (const auto& name : hostsLeftOut) shortened.insert("maintenance-router-" + varnel::utf8::replaceInvalid(name));
  checkStream(document);
  checkCachedForms(records, document);
  checkSiteList(records);
  YAML::Node root;
  try {
    root = YAML::Load(document);
  } catch (const YAML::Exception&) {
    std::abort();
  }
  const YAML::Node routers = root["http"]["routers"];
  if (enabled == 0) return 0;
  if (!routers.IsMap()) std::abort();
  std::set<std::string> seen;
  for (const auto& router : routers) {
    seen.insert(router.first.as<std::string>());
    // One Host() per host, joined by "||"; a rule with no hosts still has one
    // Host(). Hosts the proxy cannot match are left out while one remains.
    const std::string key = router.first.as<std::string>();
    const auto hosts = varnel::testing::readRuleHosts(router.second["rule"].as<std::string>());
    const std::size_t all = std::max<std::size_t>(1, hostCounts[key]);
    if (!hosts) std::abort();
    if (shortened.count(key) ? (hosts->empty() || hosts->size() >= all) : hosts->size() != all) std::abort();
    if (router.second["service"].as<std::string>() != "maintenance-service@file") std::abort();
    if (router.second["priority"].as<int>() != 9999) std::abort();
    // Whatever the name holds, the proxy finds the middleware it names.
    const YAML::Node middlewares = router.second["middlewares"];
    if (!middlewares.IsSequence() || middlewares.size() != 1 ||
        varnel::testing::resolvedMiddleware(key, middlewares[0].as<std::string>()) != "maintenance-no-cache@http") {
      std::abort();
    }
  }
  if (seen != expected || routers.size() != enabled) std::abort();
  return 0;
}
