/*
 * Checks how settings are resolved from one option text and an environment lookup, and how they
 * are printed as banner lines. A map stands in for the process environment, so the tests depend on
 * no real variables. The banner is made either from a resolved result or from settings filled in
 * by hand.
 */
#include "main/settings.h"

#include <gtest/gtest.h>

#include <map>

namespace varnel {
namespace {

EnvLookup envOf(std::map<std::string, std::string> vars) {
  // The map is captured by value, so the lookup stays valid after envOf returns; an absent name
  // gives nullopt, which is distinct from a name set to empty text.
  return [vars](const char* name) -> std::optional<std::string> {
    const auto found = vars.find(name);
    if (found == vars.end()) return std::nullopt;
    return found->second;
  };
}

TEST(ResolveSettings, DefaultsWhenNothingIsSet) {
  const Settings s = resolveSettings("", envOf({}));
  EXPECT_EQ(s.listen, ":9001");
  EXPECT_EQ(s.key, "");
  EXPECT_EQ(s.connectionString, "");
  EXPECT_EQ(s.interval, "1m");
  EXPECT_EQ(bannerLines(s), (std::vector<std::string>{"VARNEL_LISTEN:  :9001", "VARNEL_KEY:  ",
                                                       "VARNEL_CNNSTR:  ", "VARNEL_INTERVAL:  1m"}));
}

TEST(ResolveSettings, EnvironmentWinsOverTheOptionEvenWhenEmpty) {
  EXPECT_EQ(resolveSettings("opt", envOf({})).key, "opt");
  EXPECT_EQ(resolveSettings("opt", envOf({{"VARNEL_KEY", "env"}})).key, "env");
  // Set but empty still counts as set: the key becomes "" and does not fall back to "opt".
  EXPECT_EQ(resolveSettings("opt", envOf({{"VARNEL_KEY", ""}})).key, "");

  const Settings s = resolveSettings("", envOf({{"VARNEL_LISTEN", ""},
                                                {"VARNEL_CNNSTR", "server=db;pwd=x"},
                                                {"VARNEL_INTERVAL", "5s"}}));
  EXPECT_EQ(s.listen, "");
  EXPECT_EQ(s.connectionString, "server=db;pwd=x");
  EXPECT_EQ(s.interval, "5s");
}

TEST(BannerLines, MaskSecretsAndKeepTwoSpaces) {
  Settings s;
  s.listen = "";
  s.key = "top-secret";
  s.connectionString = "server=db;password=hunter2";
  const auto lines = bannerLines(s);
  EXPECT_EQ(lines[0], "VARNEL_LISTEN:  ");
  EXPECT_EQ(lines[1], "VARNEL_KEY:  ********");
  EXPECT_EQ(lines[2], "VARNEL_CNNSTR:  ********");
  // Each line is searched, so a secret that shows up under another name fails too.
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("secret"), std::string::npos);
    EXPECT_EQ(line.find("hunter2"), std::string::npos);
  }
  // The bypass has a line only when it is set, even to the empty text.
  EXPECT_EQ(lines.size(), 4u);
  s.bypass = "";
  EXPECT_EQ(bannerLines(s).back(), "VARNEL_BYPASS:  ");
  EXPECT_EQ(resolveSettings("", envOf({{"VARNEL_BYPASS", "10.0.0.0/8"}})).bypass, "10.0.0.0/8");
  EXPECT_FALSE(resolveSettings("", envOf({})).bypass);
}

}  // namespace
}  // namespace varnel
