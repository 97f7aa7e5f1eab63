// The addresses let through to the real sites: read into canonical forms,
// refused when not an address or a range, and written into every rule.
#include "document/bypass.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "document/traefik_document.h"
#include "support/rule_reader.h"

namespace varnel {
namespace {

TEST(ParseBypass, ReadsAddressesAndRangesIntoCanonicalForms) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {}},
      {"  ", {}},
      {"203.0.113.7", {"203.0.113.7"}},
      {"203.0.113.7, 10.0.0.0/8,2001:db8::/32", {"203.0.113.7", "10.0.0.0/8", "2001:db8::/32"}},
      {" 2001:DB8:0:0::1 ,\t192.168.0.0/16 ", {"2001:db8::1", "192.168.0.0/16"}},
      {"0.0.0.0/1, ::/1, 10.1.2.3/32", {"0.0.0.0/1", "::/1", "10.1.2.3/32"}},
      // IPv4-mapped addresses and ranges in their IPv4 form, as the proxy reads them.
      {"::ffff:10.0.0.1", {"10.0.0.1"}},
      {"::ffff:10.0.0.0/104, ::ffff:203.0.113.7/128", {"10.0.0.0/8", "203.0.113.7/32"}},
      {"::fffe:0:0/95", {"::fffe:0:0/95"}},
  };
  for (const auto& [text, entries] : cases) {
    const auto parsed = parseBypass(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, entries) << text;
  }
}

TEST(ParseBypass, RefusesWhatIsNotAnAddressOrARange) {
  const std::pair<std::string, std::string> cases[] = {
      {"10.0.0.1/8", "\"10.0.0.1/8\""},  // host bits set
      {"2001:db8::1/32", "\"2001:db8::1/32\""},
      {"10.0.0.0/33", "\"10.0.0.0/33\""},
      {"::/129", "\"::/129\""},
      {"10.0.0.0/", "\"10.0.0.0/\""},
      {"10.0.0.0/-1", "\"10.0.0.0/-1\""},
      {"1.2.3", "\"1.2.3\""},
      {"example.com", "\"example.com\""},
      {"10.0.0.1,,10.0.0.2", "\"\""},
      {"10.0.0.1,", "\"\""},
      {"fe80::1%eth0", "\"fe80::1%eth0\""},
      {"10.0.0.1`) || Host(`x", "\"10.0.0.1`) || Host(`x\""},
      {"10.0.0.1\n2026/01/01 forged", "\"10.0.0.1\\n2026/01/01 forged\""},
  };
  for (const auto& [text, quoted] : cases) {
    const auto parsed = parseBypass(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().message(), quoted + " is not an IP address or CIDR range");
  }
}

// A range that holds every client, of either family, would take every
// site out of maintenance for everyone: refused, whatever its spelling.
TEST(ParseBypass, RefusesRangesThatLetEveryClientThrough) {
  for (const std::string entry : {"0.0.0.0/0", "::/0", "::ffff:0:0/96", "::ffff:0.0.0.0/96", "0:0:0:0:0:ffff:0:0/96"}) {
    const auto parsed = parseBypass("10.0.0.0/8, " + entry);
    ASSERT_FALSE(parsed) << entry;
    EXPECT_EQ(parsed.error().message(), "\"" + entry + "\" lets every client through");
  }
}

TEST(ParseBypass, EveryRuleLetsTheEntriesThroughInOrder) {
  Records records = DomainList::startNew();  // the maintenance host's own router
  for (const Domain& d : {Domain{"plain", {"a.example", "b.example"}, true, true},
                          Domain{"quoted", {"we`ird.example", "b\xC3\xBC" "cher.example"}, true, false},
                          Domain{"off", {"off.example"}, false, false}}) {
    records.push_back(std::make_shared<const Domain>(d));
  }
  const std::vector<std::string> entries = {"10.0.0.0/8", "203.0.113.7"};
  std::vector<std::string> leftOut;
  const std::string document = renderDocument(records, bypassRuleSuffix(entries), leftOut);
  EXPECT_NE(document.find("      rule: (Host(`a.example`) || Host(`b.example`)) && !ClientIP(`10.0.0.0/8`) && "
                          "!ClientIP(`203.0.113.7`)\n"),
            std::string::npos)
      << document;
  const YAML::Node routers = YAML::Load(document)["http"]["routers"];
  ASSERT_EQ(routers.size(), 3u);
  // The maintenance page itself stays reachable from the bypassed addresses.
  const testing::Rule fixed{{maintenanceHost}, {}};
  EXPECT_EQ(testing::readRule(routers["maintenance-router-" + std::string(maintenanceHost)]["rule"].as<std::string>()),
            fixed);
  const testing::Rule plain{{"a.example", "b.example"}, entries};
  const testing::Rule quoted{{"we`ird.example", "xn--bcher-kva.example"}, entries};
  EXPECT_EQ(testing::readRule(routers["maintenance-router-plain"]["rule"].as<std::string>()), plain);
  EXPECT_EQ(testing::readRule(routers["maintenance-router-quoted"]["rule"].as<std::string>()), quoted);
  // Without entries, every byte as before.
  EXPECT_EQ(renderDocument(records, bypassRuleSuffix({}), leftOut), renderDocument(records));
}

}  // namespace
}  // namespace varnel
