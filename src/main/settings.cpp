/*
 * Fills the settings from defaults, the option's key and the environment, then formats them for
 * the start banner, with the key and connection string passed through maskSecret.
 */
#include "main/settings.h"

namespace varnel {

const char* const version = VARNEL_VERSION;

Settings resolveSettings(const std::string& optionKey, const EnvLookup& env) {
  Settings settings;
  if (auto listen = env("VARNEL_LISTEN")) settings.listen = *listen;
  if (!optionKey.empty()) settings.key = optionKey;
  // Comes after the option so that it wins: with option "a" and VARNEL_KEY "b" the key is "b", and
  // a variable set to empty clears the option's key.
  if (auto key = env("VARNEL_KEY")) settings.key = *key;
  if (auto cnnstr = env("VARNEL_CNNSTR")) settings.connectionString = *cnnstr;
  if (auto interval = env("VARNEL_INTERVAL")) settings.interval = *interval;
  settings.bypass = env("VARNEL_BYPASS");
  return settings;
}

// The mask has eight characters whatever the secret's length, so the length does not show either.
std::string maskSecret(const std::string& secret) { return secret.empty() ? "" : "********"; }

std::string bannerLine(const std::string& label, const std::string& value) {
  return label + " " + value;
}

std::vector<std::string> bannerLines(const Settings& settings) {
  std::vector<std::string> lines = {
      bannerLine("VARNEL_LISTEN: ", settings.listen),
      bannerLine("VARNEL_KEY: ", maskSecret(settings.key)),
      bannerLine("VARNEL_CNNSTR: ", maskSecret(settings.connectionString)),
      bannerLine("VARNEL_INTERVAL: ", settings.interval),
  };
  if (settings.bypass) lines.push_back(bannerLine("VARNEL_BYPASS: ", *settings.bypass));
  return lines;
}

}  // namespace varnel
