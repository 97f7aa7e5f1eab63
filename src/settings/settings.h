// The settings a person gives: one table (settings.cpp) says, for each, the
// environment variable it is read from, its value when nothing gives one,
// how the banner shows it, and how it is checked and handed to the service.
// The start sequence walks the table in its order: banner lines, then the
// checks. Adding a setting is a row there, and a field in the component
// that uses it.
//
// Resolved once at start, before any other task exists.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tls/tls_context.h"
#include "service/service.h"

namespace varnel {


using EnvLookup = std::function<std::optional<std::string>(const char*)>;

struct ResolvedSettings {
  ServiceConfig config;  // with every setting applied
  std::string listen;    // host:port; an empty host means every interface, an empty text port 80
  std::chrono::nanoseconds interval{0};
  TlsFiles tls;  // no certificate: plain HTTP
  std::string pageTemplate;  // the operator's maintenance page; empty: the built-in one
  std::optional<std::string> maintenanceHost;  // unset: the one fixed at build time
  // The lines after the version line: one per setting, secrets masked.
  std::vector<std::string> banner;
  // Log lines at start about settings that are valid but likely a mistake.
  std::vector<std::string> warnings;
  // The fatal line of the first setting that is not valid, if any. The
  // start sequence reports it only after the first load has succeeded.
  std::optional<std::string> invalid;
};

// Applies the sources in order of precedence: the option's key when it is
// non-empty, then every environment variable that is set, even to the
// empty text.
ResolvedSettings resolveSettings(const std::string& optionKey, const EnvLookup& env);

// What the banner shows for a secret: nothing for an empty one, a fixed mask otherwise.
std::string maskSecret(const std::string& secret);

// "label" + " " + value: the labels end in a space, so two stand between.
std::string bannerLine(const std::string& label, const std::string& value);

}  // namespace varnel
