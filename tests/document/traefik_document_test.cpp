/*
 * Pins the document that renderDocument makes from a list of records, both byte for byte and as
 * readers see it. The exact texts are put together from the header and two shared tails. Awkward
 * names and hosts are rendered, parsed back with yaml-cpp and passed through the rule reader, so
 * that escaping is judged by what comes out again. One test also runs two external YAML readers
 * through the shell, and these must be installed for it to pass. The tests share constants and no
 * changing state, so their order does not matter.
 */
#include "support/records.h"
#include "document/traefik_document.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "support/rule_reader.h"
#include "support/service_process.h"

namespace varnel {
namespace {

using testing::recordsOf;
using testing::resolvedMiddleware;

// Starts at the parenthesis that closes the last Host, so an expected text must supply the closing
// backtick itself. It fits only names without an "@", whose middleware is written without a
// provider.
const std::string kPlainTail =
    ")\n      service: maintenance-service@file\n"
    "      middlewares: [\"maintenance-no-cache\"]\n"
    "      priority: 9999\n";
// The space after "tls:" and the empty line at the end are part of the expected bytes. Built from
// kPlainTail, which must stay defined above it to be initialised first.
const std::string kTlsTail = kPlainTail + "      tls: \n        certResolver: acmeresolver\n\n";

TEST(RenderDocument, EmptyAndAllDisabledListsGiveTheHeaderAlone) {
  // The two checks below see only the ends of the header; the size also catches an edit in its
  // middle that changes the length.
  EXPECT_EQ(kDocumentHeader.size(), 238u);
  EXPECT_TRUE(kDocumentHeader.starts_with("\nhttp:\n  middlewares:\n"));
  EXPECT_TRUE(kDocumentHeader.ends_with("\n  routers:\n"));
  EXPECT_EQ(renderDocument({}), kDocumentHeader);
  // The record has a host and TLS, so only its disabled state can keep its router out.
  EXPECT_EQ(renderDocument(recordsOf({{"a", {"a"}, false, true}})), kDocumentHeader);
}

TEST(RenderDocument, WritesBlocksByteForByteInListOrder) {
  const Records records = recordsOf({
      fixedEntry(),
      {"three", {"a.example", "b.example", "c.example"}, true, true},
      {"off", {"off.example"}, false, false},
      {"none", {}, true, false},
      {"empty-host", {""}, true, false},
      {"three", {"dup.example"}, true, false},
  });
  // Each block brings its own leading newline. After a TLS block, which already ends in an empty
  // line, the next router therefore follows two empty lines. A record without hosts and one with a
  // single empty host both give Host(``).
  const std::string expected =
      std::string(kDocumentHeader) +
      "\n    maintenance-router-" + maintenanceHost + ":\n      rule: Host(`" + maintenanceHost +
      "`" + kPlainTail +
      "\n    maintenance-router-three:\n      rule: Host(`a.example`) || Host(`b.example`) || Host(`c.example`" +
      kTlsTail +
      "\n    maintenance-router-none:\n      rule: Host(``" + kPlainTail +
      "\n    maintenance-router-empty-host:\n      rule: Host(``" + kPlainTail;
  // The second "three" is left out: a name has one router, as readers refuse repeated keys.
  EXPECT_EQ(renderDocument(records), expected);
}

// The hosts of a rule as the proxy reads them; a rule in another form fails.
std::vector<std::string> ruleHosts(const std::string& rule) {
  auto hosts = testing::readRuleHosts(rule);
  // Does not stop the test: the placeholder returned below matches no expected hosts, so the
  // caller's comparison fails too and the remaining records are still checked.
  EXPECT_TRUE(hosts.has_value()) << rule;
  return hosts.value_or(std::vector<std::string>{"<unreadable rule>"});
}

TEST(RenderDocument, ARouterNamedWithAnAtFindsItsMiddleware) {
  const std::string document = renderDocument(recordsOf({{"shop@eu", {"shop.example.eu"}, true, true},
                                                         {"plain", {"plain.example"}, true, false}}));
  EXPECT_EQ(document, std::string(kDocumentHeader) +
                          "\n    \"maintenance-router-shop@eu\":\n      rule: Host(`shop.example.eu`)\n"
                          "      service: maintenance-service@file\n"
                          "      middlewares: [\"maintenance-no-cache@http\"]\n"
                          "      priority: 9999\n"
                          "      tls: \n        certResolver: acmeresolver\n\n"
                          "\n    maintenance-router-plain:\n      rule: Host(`plain.example`" +
                          kPlainTail);
  const YAML::Node routers = YAML::Load(document)["http"]["routers"];
  // One router names the middleware with "@http" and the other without, yet both must resolve to
  // the same full name.
  for (const char* key : {"maintenance-router-shop@eu", "maintenance-router-plain"}) {
    EXPECT_EQ(resolvedMiddleware(key, routers[key]["middlewares"][0].as<std::string>()), "maintenance-no-cache@http")
        << key;
  }
}

TEST(RenderDocument, HostileNamesAndHostsCannotChangeTheStructure) {
  struct Case {
    Domain record;
    // Differs from the record's hosts where a name is converted to its xn-- form or a host is left
    // out; not looked at for a disabled record.
    std::vector<std::string> expectedHosts;  // as the proxy must read them
  };
  // Names must differ, since a repeated one would get no router and upset the count below. Strings
  // holding a NUL are given their length, as they would otherwise end at it: "a\0b.example" is 11
  // bytes. In the second case the whole text, backticks included, must come back as one host and
  // not as two. Bad hosts are dropped only while a good one remains: "mixed" keeps two of its six,
  // while "none-left" keeps both of its bad ones.
  const std::vector<Case> cases = {
      {{"evil\n    injected:\n      rule: Host(`x`)", {"a.example"}, true, false}, {"a.example"}},
      {{"a: b", {"x`) || Host(`evil.example"}, true, true}, {"x`) || Host(`evil.example"}},
      {{"#comment", {"a.example\n      service: evil"}, true, false},
       {"a.example\n      service: evil"}},
      {{"quo\"te\\", {"quo\"te\\", "#h", "h: v"}, true, false}, {"quo\"te\\", "#h", "h: v"}},
      {{"tab\tname", {"with space", "`", "\\`"}, true, true}, {"with space", "`", "\\`"}},
      {{"- [x]{y}*a&b!c%d@e'f", {"ok.example"}, true, false}, {"ok.example"}},
      {{"b\xC3\xBC" "cher", {"b\xC3\xBC" "cher.example", "plain.example"}, true, false},
       {"xn--bcher-kva.example", "plain.example"}},
      {{"sep\xE2\x80\xA8" "x\r\n", {"b\xC3\xBC cher"}, true, false}, {"b\xC3\xBC cher"}},
      {{"", {""}, true, false}, {""}},
      {{"ctl\x01\x7f", {"h\x01"}, true, false}, {"h\x01"}},
      {{"off\n  evil: 1", {"off"}, false, false}, {}},
      // Go drops a CR in a raw string: the rule would name another site.
      {{"cr", {"shop.exa\rmple.com"}, true, false}, {"shop.exa\rmple.com"}},
      {{"nul", {std::string("a\0b.example", 11)}, true, false}, {std::string("a\0b.example", 11)}},
      // Nor does a NUL end a host that goes to IDNA: it would name the site before it.
      {{"nul-idna", {std::string("x.example\0\xC3\xA9", 12)}, true, false}, {std::string("x.example\0\xC3\xA9", 12)}},
      // Hosts the proxy cannot match leave the rule, not the whole site.
      {{"mixed", {"good.example", "", "b\xC3\xBC cher", "bad\x01.example", "bad\xC2\x85", "also-good.example"}, true, false},
       {"good.example", "also-good.example"}},
      {{"none-left", {"", "\r"}, true, false}, {"", "\r"}},
  };
  Records records;
  for (const auto& c : cases) records.push_back(std::make_shared<const Domain>(c.record));
  // All the cases go into one document, so a name or host that breaks out of its place also shows
  // as damage to its neighbours.
  const std::string document = renderDocument(records);

  YAML::Node root;
  ASSERT_NO_THROW(root = YAML::Load(document)) << document;
  ASSERT_EQ(root.size(), 1u);
  const YAML::Node http = root["http"];
  // Just "middlewares" and "routers": a key injected at this level would raise the count.
  ASSERT_EQ(http.size(), 2u);
  ASSERT_EQ(http["middlewares"].size(), 1u);
  const YAML::Node routers = http["routers"];
  ASSERT_TRUE(routers.IsMap());
  // With 16 cases this asks for 15 routers; an injected router would make it more.
  EXPECT_EQ(routers.size(), cases.size() - 1);  // the disabled one has no router

  for (const auto& c : cases) {
    if (!c.record.enable) continue;
    const std::string key = "maintenance-router-" + c.record.name;
    // Looked up by the raw name, so the key has to come back from its quoting with exactly the
    // same bytes.
    const YAML::Node router = routers[key];
    ASSERT_TRUE(router.IsMap()) << "no router for " << key << "\n" << document;
    // Rule, service, middlewares and priority make four keys, and tls is the fifth. A "service:
    // evil" line slipped in through a host would show here or in the values below.
    EXPECT_EQ(router.size(), c.record.tls ? 5u : 4u) << key;
    EXPECT_EQ(router["service"].as<std::string>(), "maintenance-service@file");
    ASSERT_EQ(router["middlewares"].size(), 1u);
    EXPECT_EQ(resolvedMiddleware(key, router["middlewares"][0].as<std::string>()), "maintenance-no-cache@http") << key;
    EXPECT_EQ(router["priority"].as<int>(), 9999);
    if (c.record.tls) {
      EXPECT_EQ(router["tls"].size(), 1u);
      EXPECT_EQ(router["tls"]["certResolver"].as<std::string>(), "acmeresolver");
    }
    EXPECT_EQ(ruleHosts(router["rule"].as<std::string>()), c.expectedHosts) << key;
  }
}

// What the strict readers say of a document: libfyaml (YAML 1.2, refuses
// repeated keys) and PyYAML (refuses characters YAML does not allow in a
// stream, and implicit keys over 1024 characters). Empty when both accept it.
std::string strictReadersRefusal(const std::string& document) {
  const std::string path = testing::makeTempDir() + "/document.yaml";
  // The unnamed stream is closed at the end of this statement, so the whole document is on disk
  // before the readers open it. Binary mode keeps the bytes as rendered.
  std::ofstream(path, std::ios::binary) << document;
  std::string refusal;
  const std::pair<const char*, std::string> readers[] = {
      {"libfyaml", "fy-tool --dump '" + path + "' >/dev/null 2>&1"},
      {"PyYAML", "/usr/bin/python3 -c 'import sys, yaml; yaml.safe_load(open(sys.argv[1], \"rb\"))' '" + path +
                     "' >/dev/null 2>&1"},
  };
  for (const auto& [name, command] : readers) {
    // A reader that is not installed also gives a non-zero status, and so counts as a refusal.
    if (std::system(command.c_str()) != 0) refusal += std::string(name) + " refuses it. ";
  }
  std::remove(path.c_str());
  return refusal;
}

TEST(RenderDocument, StaysReadableWhateverTheNamesAndHosts) {
  // Both long names exceed the 1024 characters allowed for an implicit key. The second also holds
  // a space and U+FFFF, so that length and awkward characters meet in one key.
  const std::string longPlain(1500, 'n');
  const std::string longQuoted = std::string(1100, 'q') + " \xEF\xBF\xBF";
  const Records records = recordsOf({
      {"nonchar\xEF\xBF\xBE\xEF\xBF\xBF", {"h\xEF\xBF\xBF.example"}, true, false},
      {"c1\xC2\x80\xC2\x85\xC2\x9F", {"del\x7f\xC2\x9F"}, true, true},
      {longPlain, {"long.example"}, true, true},
      {longQuoted, {"long2.example"}, true, false},
      {"twice", {"first.example"}, true, false},
      {"twice", {"second.example"}, true, true},
      {"off-first", {"off.example"}, false, false},
      {"off-first", {"on.example"}, true, false},
      {"after", {"after.example"}, true, false},
  });
  const std::string document = renderDocument(records);
  EXPECT_EQ(strictReadersRefusal(document), "");

  YAML::Node routers;
  ASSERT_NO_THROW(routers = YAML::Load(document)["http"]["routers"]) << document;
  // Nine records leave six routers: the second "twice" and both "off-first" records have none.
  EXPECT_EQ(routers.size(), 6u);
  const auto hostsOf = [&](const std::string& name) {
    const YAML::Node router = routers["maintenance-router-" + name];
    // A missing router gives a marker instead of an exception from reading its rule, so the other
    // names are still compared.
    return router ? ruleHosts(router["rule"].as<std::string>()) : std::vector<std::string>{"<none>"};
  };
  EXPECT_EQ(hostsOf("nonchar\xEF\xBF\xBE\xEF\xBF\xBF"), std::vector<std::string>{"h\xEF\xBF\xBF.example"});
  EXPECT_EQ(hostsOf("c1\xC2\x80\xC2\x85\xC2\x9F"), std::vector<std::string>{"del\x7f\xC2\x9F"});
  EXPECT_EQ(hostsOf(longPlain), std::vector<std::string>{"long.example"});
  EXPECT_EQ(hostsOf(longQuoted), std::vector<std::string>{"long2.example"});
  // The first record of a name decides, as it is the one the API changes.
  EXPECT_EQ(hostsOf("twice"), std::vector<std::string>{"first.example"});
  // The disabled first record holds the name, so the enabled one after it gets no router either.
  EXPECT_FALSE(routers["maintenance-router-off-first"]);
  EXPECT_EQ(hostsOf("after"), std::vector<std::string>{"after.example"});
}

}  // namespace
}  // namespace varnel
