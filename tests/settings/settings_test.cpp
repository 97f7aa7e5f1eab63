/*
 * Checks how the service's settings are worked out from a command-line key and a set of
 * environment variables, without touching the process environment. Each test builds a lookup with
 * envOf, passes it to resolveSettings and reads the result: the values themselves, the start
 * banner, the warnings and an optional fatal text. The tests share no state, so they can run in
 * any order. Banner lines and messages are compared as text, so a change of wording, spacing or
 * line order in the settings code shows up here.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include "base/contract_texts.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;

// The lambda holds its own copy of the map, so the lookup stays valid after the caller's temporary
// is gone. A name that is missing gives nullopt while one set to "" gives an empty string; many
// tests below depend on that difference.
EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    const auto found = vars.find(name);
    if (found == vars.end()) return std::nullopt;
    return found->second;
  };
}

TEST(ResolveSettings, DefaultsWhenNothingIsSet) {
  const ResolvedSettings s = resolveSettings("", envOf({}));
  EXPECT_EQ(s.listen, ":9001");
  EXPECT_EQ(s.config.api.key, "");
  EXPECT_EQ(s.config.connectionString, "");
  EXPECT_EQ(s.interval, 1min);
  EXPECT_EQ(s.config.ruleSuffix, "");
  EXPECT_FALSE(s.invalid);
  EXPECT_EQ(s.banner, (std::vector<std::string>{"VARNEL_LISTEN:  :9001", "VARNEL_KEY:  ", "VARNEL_CNNSTR:  ",
                                                "VARNEL_INTERVAL:  1m"}));
  // Without a key the API refuses everything: said once at start.
  EXPECT_EQ(s.warnings, (std::vector<std::string>{
                            "no API key is set (VARNEL_KEY or -key): every API request will be refused"}));
  // A key from either source is enough to silence the warning.
  EXPECT_EQ(resolveSettings("opt", envOf({})).warnings, std::vector<std::string>{});
  EXPECT_EQ(resolveSettings("", envOf({{"VARNEL_KEY", "k"}})).warnings, std::vector<std::string>{});
}

TEST(ResolveSettings, EnvironmentWinsOverTheOptionEvenWhenEmpty) {
  EXPECT_EQ(resolveSettings("opt", envOf({})).config.api.key, "opt");
  EXPECT_EQ(resolveSettings("opt", envOf({{"VARNEL_KEY", "env"}})).config.api.key, "env");
  // A variable set to the empty text still counts as set, so it hides "opt" and leaves no key.
  EXPECT_EQ(resolveSettings("opt", envOf({{"VARNEL_KEY", ""}})).config.api.key, "");

  const ResolvedSettings s = resolveSettings(
      "", envOf({{"VARNEL_LISTEN", ""}, {"VARNEL_CNNSTR", "server=db;pwd=x"}, {"VARNEL_INTERVAL", "5s"}}));
  // The empty text replaces the default ":9001" here; VARNEL_PAGE_LISTEN differs, where empty
  // means unset.
  EXPECT_EQ(s.listen, "");
  EXPECT_EQ(s.config.connectionString, "server=db;pwd=x");
  EXPECT_EQ(s.interval, 5s);
}

TEST(ResolveSettings, TheBannerMasksSecretsAndKeepsTwoSpaces) {
  const ResolvedSettings s = resolveSettings(
      "top-secret", envOf({{"VARNEL_LISTEN", ""}, {"VARNEL_CNNSTR", "server=db;password=hunter2"}}));
  ASSERT_EQ(s.banner.size(), 4u);
  EXPECT_EQ(s.banner[0], "VARNEL_LISTEN:  ");
  // The mask is eight asterisks whatever the length: the 10-character key and the 26-character
  // connection string look the same. An empty secret is shown as empty, as the defaults test
  // expects.
  EXPECT_EQ(s.banner[1], "VARNEL_KEY:  ********");
  EXPECT_EQ(s.banner[2], "VARNEL_CNNSTR:  ********");
  for (const auto& line : s.banner) {
    // Searching for "secret", a part of the key "top-secret", also catches a line that shows only
    // the end of it.
    EXPECT_EQ(line.find("secret"), std::string::npos);
    EXPECT_EQ(line.find("hunter2"), std::string::npos);
  }
  // The bypass has a line only when it is set, even to the empty text.
  const ResolvedSettings empty = resolveSettings("", envOf({{"VARNEL_BYPASS", ""}}));
  EXPECT_EQ(empty.banner.back(), "VARNEL_BYPASS:  ");
  EXPECT_FALSE(empty.invalid);
  const ResolvedSettings bypass = resolveSettings("", envOf({{"VARNEL_BYPASS", "10.0.0.0/8"}}));
  EXPECT_EQ(bypass.banner.back(), "VARNEL_BYPASS:  10.0.0.0/8");
  // The suffix brings its own leading " && ", so it can be appended to an existing rule as it
  // stands; with no bypass it is empty.
  EXPECT_EQ(bypass.config.ruleSuffix, " && !ClientIP(`10.0.0.0/8`)");
}

// A setting that is not valid gives its fatal line, the first in the
// order of the start sequence when several are; the banner is whole.
TEST(ResolveSettings, TheFirstInvalidSettingGivesTheFatalLine) {
  const struct {
    std::map<std::string, std::string> env;
    std::string invalid;
  } cases[] = {
      {{{"VARNEL_INTERVAL", "90"}}, "invalid interval: time: missing unit in duration \"90\""},
      {{{"VARNEL_INTERVAL", "0"}}, "invalid interval: the interval must be positive, got \"0\""},
      {{{"VARNEL_INTERVAL", ""}}, "invalid interval: time: invalid duration \"\""},
      {{{"VARNEL_BYPASS", "10.0.0.1/8"}}, "invalid bypass: "},
      {{{"VARNEL_INTERVAL", "-1s"}, {"VARNEL_BYPASS", "nonsense"}}, "invalid interval: "},
  };
  for (const auto& c : cases) {
    const ResolvedSettings s = resolveSettings("", envOf(c.env));
    ASSERT_TRUE(s.invalid) << c.invalid;
    // rfind with position 0 can match only at the start, so a result of 0 means "starts with" and
    // anything else is npos.
    EXPECT_EQ(s.invalid->rfind(c.invalid, 0), 0u) << *s.invalid;
    // A map counts a name as 0 or 1, so the banner has four lines, or five when the bypass is set,
    // even though a setting was refused.
    EXPECT_EQ(s.banner.size(), 4u + c.env.count("VARNEL_BYPASS"));
  }
}

}  // namespace
}  // namespace varnel

namespace varnel {
namespace {

TEST(ResolveSettings, TheChangesTableItsLoginAndTheReplicaName) {
  const ResolvedSettings unset = resolveSettings("", envOf({{"VARNEL_LISTEN", "127.0.0.1:9100"}}));
  EXPECT_FALSE(unset.config.changesTable);
  EXPECT_FALSE(unset.config.changesConnectionString);
  // The machine's name and the port: what tells two replicas apart.
  EXPECT_TRUE(unset.config.api.replica.ends_with(":9100")) << unset.config.api.replica;
  // ":9100" is five characters, so a longer text proves that some name stands before the port.
  EXPECT_GT(unset.config.api.replica.size(), 5u);

  const ResolvedSettings set = resolveSettings(
      "", envOf({{"VARNEL_CHANGES", "vqcluster.maintenance_changes"},
                 {"VARNEL_CHANGES_CNNSTR", "server=db;user id=writer;password=hunter2"},
                 {"VARNEL_REPLICA", "web-1"}}));
  ASSERT_TRUE(set.config.changesTable);
  // The dotted text is split, and each part gets its own brackets.
  EXPECT_EQ(set.config.changesTable->quoted(), "[vqcluster].[maintenance_changes]");
  EXPECT_EQ(set.config.changesConnectionString, "server=db;user id=writer;password=hunter2");
  EXPECT_EQ(set.config.api.replica, "web-1");
  EXPECT_FALSE(set.invalid);
  const std::vector<std::string> tail(set.banner.end() - 3, set.banner.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"VARNEL_CHANGES:  vqcluster.maintenance_changes",
                                            "VARNEL_CHANGES_CNNSTR:  ********", "VARNEL_REPLICA:  web-1"}));

  // Empty: changes live in memory, as unset.
  EXPECT_FALSE(resolveSettings("", envOf({{"VARNEL_CHANGES", ""}})).config.changesTable);
  // The "]" in this name would close the brackets that quoted() puts around a part, so the text
  // must be refused before it can reach a statement.
  const ResolvedSettings bad = resolveSettings("", envOf({{"VARNEL_CHANGES", "dbo.bad]; DROP TABLE x"}}));
  ASSERT_TRUE(bad.invalid);
  EXPECT_TRUE(bad.invalid->starts_with("invalid changes table: ")) << *bad.invalid;

  // A replica's name must fit the table's column, counted as it counts: in
  // UTF-16 units, so 128 letters outside the BMP are 256 of them, too many.
  const std::string longest(255, 'r');
  std::string astral;
  // Each of these characters is four bytes in UTF-8 and a surrogate pair in UTF-16. Counting code
  // points would give 128 and wrongly accept the name.
  for (int i = 0; i < 128; ++i) astral += "\xF0\x9F\x9A\xA7";  // 256 units
  // The last entry repeats the 256-letter name without the table and expects it to be taken: the
  // limit applies only when VARNEL_CHANGES is set. The first entry spells out std::tuple because
  // the element type is deduced from it; the other braces convert to that type.
  for (const auto& [replica, table, fits] :
       {std::tuple{longest, true, true}, {longest + "r", true, false}, {astral, true, false}, {longest + "r", false, true}}) {
    std::map<std::string, std::string> env{{"VARNEL_REPLICA", replica}};
    if (table) env["VARNEL_CHANGES"] = "vqcluster.maintenance_changes";
    const ResolvedSettings resolved = resolveSettings("", envOf(env));
    EXPECT_EQ(!resolved.invalid, fits) << replica.size() << (table ? " with the table" : " without");
    if (!fits) {
      // An optional compares equal to a text only when it holds that text, so no separate check
      // for a value is needed.
      EXPECT_EQ(resolved.invalid, "invalid replica: the name has more than 255 characters, which the changes table holds");
    }
  }
}

TEST(ResolveSettings, TheMaintenanceHostIsCheckedAsAHost) {
  EXPECT_FALSE(resolveSettings("", envOf({})).maintenanceHost);
  // The literal with "\xBC" is split in two because a hex escape takes every hex digit that
  // follows, and the "c" of "cher" would be read as part of it.
  const std::pair<const char*, const char*> cases[] = {
      // value, the reason it is refused (null: taken)
      {"maintenance.example.org", nullptr},
      {"Down-1.Example", nullptr},
      {"wartung.b\xC3\xBC" "cher.example", nullptr},
      {"", "a host name has 1 to 253 characters"},
      {"a..example", "each label has 1 to 63 characters"},
      {"example.", "each label has 1 to 63 characters"},
      {"-a.example", "a label neither starts nor ends with '-'"},
      {"a_b.example", "a label holds only letters, digits and '-'"},
      {"a.example:443", "a label holds only letters, digits and '-'"},
      {"a b\n.example", "a label holds only letters, digits and '-'"},
  };
  for (const auto& [value, reason] : cases) {
    const ResolvedSettings s = resolveSettings("", envOf({{"VARNEL_MAINTENANCE_HOST", value}}));
    if (!reason) {
      // The streamed part is evaluated only when the expectation fails, which is when `invalid`
      // holds a value to dereference.
      EXPECT_FALSE(s.invalid) << value << ": " << *s.invalid;
      // The host is kept exactly as given: capitals are not lowered and "ü" is not turned into its
      // ASCII form.
      EXPECT_EQ(s.maintenanceHost, value);
      EXPECT_EQ(s.banner.back(), std::string("VARNEL_MAINTENANCE_HOST:  ") + value);
      continue;
    }
    ASSERT_TRUE(s.invalid) << value;
    EXPECT_TRUE(s.invalid->starts_with("invalid maintenance host: ")) << *s.invalid;
    // Only the start and the end of the message are compared; how the refused value is written
    // between them is left open.
    EXPECT_TRUE(s.invalid->ends_with(std::string(" is not a host name: ") + reason)) << *s.invalid;
    EXPECT_FALSE(s.maintenanceHost) << value;
  }
  // 63 is the longest label, 253 the longest name.
  const std::string label(63, 'a');
  EXPECT_FALSE(resolveSettings("", envOf({{"VARNEL_MAINTENANCE_HOST", label + ".example"}})).invalid);
  EXPECT_TRUE(resolveSettings("", envOf({{"VARNEL_MAINTENANCE_HOST", label + "a.example"}})).invalid);
  // Three labels of 63 with their dots make 192, and 61 more give 253. Adding one letter makes the
  // last label 62, still a valid length, so only the limit on the whole name can refuse it.
  const std::string longest = label + "." + label + "." + label + "." + std::string(61, 'a');
  EXPECT_FALSE(resolveSettings("", envOf({{"VARNEL_MAINTENANCE_HOST", longest}})).invalid);
  EXPECT_TRUE(resolveSettings("", envOf({{"VARNEL_MAINTENANCE_HOST", longest + "a"}})).invalid);
}

TEST(ResolveSettings, AnIntervalUnderASecondStartsWithAWarning) {
  for (const char* interval : {"1us", "999ms"}) {
    // The key "k" keeps the missing-key warning out, so the whole list can be compared with the
    // single interval warning. Exactly one second, checked after the loop, gives none.
    const ResolvedSettings s = resolveSettings("k", envOf({{"VARNEL_INTERVAL", interval}}));
    EXPECT_FALSE(s.invalid) << interval;
    EXPECT_EQ(s.warnings, std::vector<std::string>{std::string(texts::kShortInterval)}) << interval;
  }
  EXPECT_EQ(resolveSettings("k", envOf({{"VARNEL_INTERVAL", "1s"}})).warnings, std::vector<std::string>{});
}

TEST(ResolveSettings, ThePageListenerIsOnlyWhereItIsSet) {
  const ResolvedSettings set = resolveSettings(
      "", envOf({{"VARNEL_PAGE_LISTEN", "127.0.0.1:8080"}, {"VARNEL_PAGE_TEMPLATE", "/etc/varnel/page.html"}}));
  EXPECT_EQ(set.config.pageListen, "127.0.0.1:8080");
  EXPECT_EQ(set.pageTemplate, "/etc/varnel/page.html");
  // The optional lines come at the end of the banner, so the last two are compared without fixing
  // how many stand before them.
  const std::vector<std::string> tail(set.banner.end() - 2, set.banner.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"VARNEL_PAGE_LISTEN:  127.0.0.1:8080",
                                            "VARNEL_PAGE_TEMPLATE:  /etc/varnel/page.html"}));
  // Empty is unset: no listener on port 80 for a line left empty.
  EXPECT_FALSE(resolveSettings("", envOf({})).config.pageListen);
  EXPECT_FALSE(resolveSettings("", envOf({{"VARNEL_PAGE_LISTEN", ""}})).config.pageListen);
}

}  // namespace
}  // namespace varnel
