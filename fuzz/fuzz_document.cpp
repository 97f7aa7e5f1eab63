// Any names and hosts: the document always reads back as YAML with exactly
// one router per enabled record, named after the record.
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "base/utf8.h"
#include "document/traefik_document.h"

namespace {

// YAML cannot carry bytes that are not UTF-8; the document writes U+FFFD for them.
std::string asYamlReadsIt(const std::string& text) {
  std::string out;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto decoded = varnel::utf8::decodeFront(rest);
    out += decoded.rune == varnel::utf8::kInvalid ? std::string("\xEF\xBF\xBD") : std::string(rest.substr(0, decoded.width));
    rest.remove_prefix(decoded.width);
  }
  return out;
}

}  // namespace

// Input: records separated by 0x1E; in each, fields separated by 0x1F:
// flags byte, name, hosts...
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  varnel::Records records;
  std::set<std::string> expected;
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
    if (record.enable) {
      // Same names make one key; the document keeps both routers, YAML merges them.
      expected.insert("maintenance-router-" + asYamlReadsIt(record.name));
      ++enabled;
    }
    records.push_back(std::make_shared<const varnel::Domain>(std::move(record)));
  }
  const std::string document = varnel::renderDocument(records);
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
    if (router.second["service"].as<std::string>() != "maintenance-service@file") std::abort();
    if (router.second["priority"].as<int>() != 9999) std::abort();
  }
  if (seen != expected) std::abort();
  return 0;
}
