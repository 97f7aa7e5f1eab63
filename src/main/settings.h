// The process settings. They are resolved once at start, before any other
// task exists, and are read-only afterwards, so any thread may read them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace varnel {

// Fixed when the program is built.
extern const char* const version;

struct Settings {
  std::string listen = ":9001";  // host:port; an empty host means every interface
  std::string key;               // shared key of the management API; empty refuses all
  std::string connectionString;  // database connection string
  std::string interval = "1m";   // refresh period, as duration text
  // Client addresses and ranges let through to sites in maintenance, as
  // given; unset leaves the document as it always was.
  std::optional<std::string> bypass;
};

using EnvLookup = std::function<std::optional<std::string>(const char*)>;

// Applies the sources in order of precedence: the option's key when it is
// non-empty, then every environment variable that is set, even to the empty text.
Settings resolveSettings(const std::string& optionKey, const EnvLookup& env);

// The banner lines, key and connection string masked: four, and a fifth
// for the bypass when it is set.
std::vector<std::string> bannerLines(const Settings& settings);

// What the banner shows for a secret: nothing for an empty one, a fixed mask otherwise.
std::string maskSecret(const std::string& secret);

// "label" + " " + value: the labels end in a space, so two stand between.
std::string bannerLine(const std::string& label, const std::string& value);

}  // namespace varnel
