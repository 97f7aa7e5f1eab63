// The status page's list: every record as it stands, hostile text escaped,
// and the notes the page shows (IDNA form, hosts the proxy cannot match,
// names an earlier record decides).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "status/site_list_json.h"
#include "support/records.h"

namespace varnel {
namespace {

using testing::recordsOf;

TEST(SiteList, EveryRecordInOrderWithItsNotes) {
  const auto records = recordsOf({
      {.name = "shop.example", .hosts = {"shop.example", "bücher.example"}, .enable = true, .tls = true},
      {.name = "odd", .hosts = {"", "ok.example"}, .enable = false, .tls = false},
      {.name = "shop.example", .hosts = {"other.example"}, .enable = false, .tls = false},
      {.name = "bad\xff", .hosts = {}, .enable = true, .tls = false},
      {.name = "bad\xfe", .hosts = {}, .enable = true, .tls = false},  // the same name once read as UTF-8
  });
  const auto list = nlohmann::json::parse(renderSiteList(records), nullptr, true, false);
  ASSERT_EQ(list["sites"].size(), 5u);
  EXPECT_EQ(list["sites"][0], nlohmann::json::parse(R"({"name":"shop.example",
      "hosts":[{"host":"shop.example"},{"host":"bücher.example","ascii":"xn--bcher-kva.example"}],
      "enable":true,"tls":true})"));
  EXPECT_EQ(list["sites"][1]["hosts"], nlohmann::json::parse(R"([{"host":"","unmatchable":true},{"host":"ok.example"}])"));
  EXPECT_EQ(list["sites"][1]["enable"], false);
  EXPECT_FALSE(list["sites"][1].contains("shadowed"));
  EXPECT_EQ(list["sites"][2]["shadowed"], true);
  EXPECT_EQ(list["sites"][3]["name"], "bad\xef\xbf\xbd");
  EXPECT_FALSE(list["sites"][3].contains("shadowed"));
  EXPECT_EQ(list["sites"][4]["shadowed"], true);
  EXPECT_EQ(list["sites"][3]["hosts"], nlohmann::json::array());
}

TEST(SiteList, HostileTextStaysTextInAnyContext) {
  const std::string hostile = "<img src=x onerror=alert(1)></script>\"'&\u2028\u202e\x01";
  const auto records = recordsOf({{.name = hostile, .hosts = {hostile}, .enable = true, .tls = false}});
  const std::string body = renderSiteList(records);
  // Nothing that could end a script or open a tag, even were the JSON put into a page.
  for (const std::string raw : {"<", ">", "&", "\u2028", "\x01"}) EXPECT_EQ(body.find(raw), std::string::npos) << raw;
  const auto list = nlohmann::json::parse(body);
  EXPECT_EQ(list["sites"][0]["name"], hostile);
  EXPECT_EQ(list["sites"][0]["hosts"][0]["host"], hostile);
  EXPECT_EQ(list["sites"][0]["hosts"][0]["unmatchable"], true);
}

TEST(SiteList, AnEmptyListIsAnEmptyArray) {
  EXPECT_EQ(renderSiteList(Records{}), R"({"sites":[]})");
}

}  // namespace
}  // namespace varnel
