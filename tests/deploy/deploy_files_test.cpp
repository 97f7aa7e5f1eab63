// Checks that keep the deployment files (container, compose, systemd,
// presets) consistent with the service and with what the build scripts make.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "page/page_template.h"
#include "support/service_process.h"

namespace varnel {
namespace {

std::string readSource(const std::string& path) {
  std::ifstream in(std::string(VARNEL_SOURCE_DIR) + "/" + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool hasItem(const YAML::Node& list, const std::string& item) {
  for (const auto& entry : list) {
    if (entry.as<std::string>() == item) return true;
  }
  return false;
}

TEST(DeployFiles, ComposeWiresTraefikToVarnelAndTheMaintenancePage) {
  const YAML::Node compose = YAML::Load(readSource("deploy/compose.yaml"));
  const YAML::Node services = compose["services"];
  ASSERT_TRUE(services["traefik"] && services["varnel"]);
  EXPECT_FALSE(services["maintenance-page"]) << "varnel serves the page itself";

  const YAML::Node command = services["traefik"]["command"];
  EXPECT_TRUE(hasItem(command, "--providers.http.endpoint=http://varnel:9001/traefik"));
  EXPECT_TRUE(hasItem(command, "--providers.file.filename=/etc/traefik/maintenance.yml"));
  // The document reads the same under either rule syntax: the default one stands.
  for (const auto& entry : command) EXPECT_FALSE(entry.as<std::string>().starts_with("--core.defaultRuleSyntax"));
  bool resolver = false;
  for (const auto& entry : command) resolver |= entry.as<std::string>().starts_with("--certificatesresolvers.acmeresolver.");
  EXPECT_TRUE(resolver);
  EXPECT_TRUE(hasItem(services["traefik"]["volumes"], "./traefik/maintenance.yml:/etc/traefik/maintenance.yml:ro"));

  const YAML::Node varnel = services["varnel"];
  EXPECT_EQ(varnel["environment"]["VARNEL_LISTEN"].as<std::string>(), ":9001");
  EXPECT_EQ(varnel["environment"]["VARNEL_PAGE_LISTEN"].as<std::string>(), ":8080");
  EXPECT_TRUE(hasItem(varnel["volumes"], "varnel-config:/var/lib/varnel/config"));
  EXPECT_EQ(varnel["build"]["context"].as<std::string>(), "..");

  // The file provider defines the service the routers name as "maintenance-service@file",
  // and points it at varnel's page listener, passing the visitor's Host on.
  const YAML::Node file = YAML::Load(readSource("deploy/traefik/maintenance.yml"));
  const YAML::Node balancer = file["http"]["services"]["maintenance-service"]["loadBalancer"];
  EXPECT_TRUE(balancer["passHostHeader"].as<bool>());
  ASSERT_EQ(balancer["servers"].size(), 1u);
  EXPECT_EQ(balancer["servers"][0]["url"].as<std::string>(), "http://varnel:8080");
  // Without a health check Traefik keeps sending visitors to a replica that
  // is down. The page answers every path with 503, so that is what the
  // check must take for healthy (Traefik's default wants 2xx or 3xx).
  const YAML::Node check = balancer["healthCheck"];
  ASSERT_TRUE(check.IsMap());
  EXPECT_EQ(check["path"].as<std::string>(), "/");
  EXPECT_EQ(check["status"].as<int>(), 503);
  // The example page is a template that varnel takes.
  EXPECT_TRUE(PageTemplate::parse(readSource("deploy/maintenance-page/index.html")));
}

TEST(DeployFiles, TheServiceUnitIsHardenedAndKeepsItsFilesInItsStateDirectory) {
  const std::string unit = readSource("deploy/varnel.service");
  for (const char* line : {"DynamicUser=yes", "StateDirectory=varnel varnel/config", "WorkingDirectory=/var/lib/varnel",
                           "EnvironmentFile=/etc/varnel/varnel.env", "NoNewPrivileges=yes", "ProtectSystem=strict",
                           "ProtectHome=yes", "KillSignal=SIGTERM", "LimitNOFILE=65536"}) {
    EXPECT_NE(unit.find(std::string("\n") + line + "\n"), std::string::npos) << line;
  }
  const std::string env = readSource("deploy/varnel.env.example");
  for (const char* name : {"VARNEL_LISTEN=", "VARNEL_KEY=", "VARNEL_CNNSTR=", "VARNEL_INTERVAL="}) {
    EXPECT_NE(env.find(std::string("\n") + name), std::string::npos) << name;
  }
}

#ifdef __linux__
// The package's script changes owners and modes as root, where the service
// account may have put things: a link, a second name of a file, a FIFO.
// Each is left as it is (and said), the real folder and file are changed,
// and nothing stops the script.
TEST(DeployFiles, ThePackageChangesOwnersAndModesNeverThroughALinkOrASecondName) {
  namespace fs = std::filesystem;
  const std::string dir = testing::makeTempDir();
  const std::string script = R"sh(set -e
eval "$(sed -n '/^own_and_mode() {/,/^}/p' "$1/debian/varnel.postinst")"
cd "$2"
mkdir real target && chmod 0700 real target && ln -s target linked
: >file && : >twice && ln twice twice2 && mkfifo fifo && chmod 0600 file twice fifo
owner="$(id -un):$(id -gn)"
own_and_mode "$owner" 0750 real dir
own_and_mode "$owner" 0750 linked dir
own_and_mode "$owner" 0640 file file
own_and_mode "$owner" 0640 twice file
own_and_mode "$owner" 0640 fifo file
own_and_mode "$owner" 0640 missing file
)sh";
  std::ofstream(dir + "/run.sh") << script;
  const std::string command = "timeout 20 sh " + dir + "/run.sh " + VARNEL_SOURCE_DIR + " " + dir + " 2>" + dir + "/said";
  ASSERT_EQ(std::system(command.c_str()), 0) << testing::readFile(dir + "/said");

  const auto mode = [&](const char* name) { return fs::symlink_status(dir + "/" + name).permissions() & fs::perms::mask; };
  EXPECT_EQ(mode("real"), fs::perms(0750));
  EXPECT_EQ(mode("file"), fs::perms(0640));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir + "/linked")));
  EXPECT_EQ(mode("target"), fs::perms(0700)) << "changed through the link";
  EXPECT_EQ(mode("twice"), fs::perms(0600)) << "changed through a second name";
  EXPECT_EQ(mode("fifo"), fs::perms(0600));
  const std::string said = testing::readFile(dir + "/said");
  for (const char* name : {"linked", "twice", "fifo", "missing"}) {
    EXPECT_NE(said.find(std::string("varnel: ") + name + " is a link, missing, or not the"), std::string::npos) << said;
  }
}
#endif

}  // namespace
}  // namespace varnel
