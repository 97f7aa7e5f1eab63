#include "settings/settings.h"

#include <algorithm>
#include <cctype>

#include "base/bounds.h"
#include "base/contract_texts.h"
#include "base/duration.h"
#include "base/host_port.h"
#include "base/platform.h"
#include "base/utf8.h"
#include "database/change_table.h"
#include "document/bypass.h"
#include "domains/domain.h"
#include "domains/domain_json.h"

namespace varnel {

namespace {

enum class Shown {
  kAsIs,
  kMasked,      // a secret: a fixed mask, or nothing when empty
  kOnlyIfSet,   // no line at all unless the variable is set
};

struct Setting {
  const char* name;  // the environment variable
  // The value when no source gives one; unset leaves the setting out.
  std::optional<std::string_view> fallback;
  bool fromOption;  // the command line's key, when non-empty, comes before the variable
  Shown shown;
  // Checks the value and hands it to the service; an error is the fatal line.
  Status (*apply)(const std::string& value, ResolvedSettings& out);
};

Status applyListen(const std::string& value, ResolvedSettings& out) {
  out.listen = value;
  return Status();
}

Status applyKey(const std::string& value, ResolvedSettings& out) {
  out.config.api.key = value;
  if (value.empty()) out.warnings.emplace_back(texts::kNoApiKey);
  return Status();
}

Status applyReadKey(const std::string& value, ResolvedSettings& out) {
  out.config.readKey = value;  // empty: reading stays open (see ServiceConfig::readKey)
  return Status();
}

Status applyConnectionString(const std::string& value, ResolvedSettings& out) {
  out.config.connectionString = value;
  return Status();
}

Status applyInterval(const std::string& value, ResolvedSettings& out) {
  const auto interval = parseDuration(value);
  if (!interval) return Status::error(std::string(texts::kInvalidInterval) + interval.error().message());
  if (interval->count() <= 0) {
    return Status::error(std::string(texts::kInvalidInterval) + "the interval must be positive, got " +
                         quoteDurationText(value));
  }
  out.interval = *interval;
  if (*interval < std::chrono::seconds(1)) out.warnings.emplace_back(texts::kShortInterval);
  return Status();
}

Status applyBypass(const std::string& value, ResolvedSettings& out) {
  const auto bypass = parseBypass(value);
  if (!bypass) return Status::error(std::string(texts::kInvalidBypass) + bypass.error().message());
  out.config.ruleSuffix = bypassRuleSuffix(*bypass);
  return Status();
}

Status applyTlsCertificate(const std::string& value, ResolvedSettings& out) {
  out.tls.certificate = value;
  return Status();
}

Status applyTlsKey(const std::string& value, ResolvedSettings& out) {
  out.tls.key = value;
  return Status();
}

Status applyTlsClientCa(const std::string& value, ResolvedSettings& out) {
  out.tls.clientCa = value;
  // The last of the three: whether they go together.
  if (out.tls.certificate.empty() != out.tls.key.empty()) {
    return Status::error(std::string(texts::kInvalidTls) + "VARNEL_TLS_CERT and VARNEL_TLS_KEY go together");
  }
  if (!value.empty() && out.tls.certificate.empty()) {
    return Status::error(std::string(texts::kInvalidTls) + "VARNEL_TLS_CLIENT_CA wants VARNEL_TLS_CERT and VARNEL_TLS_KEY");
  }
  return Status();
}

Status applyChangesTable(const std::string& value, ResolvedSettings& out) {
  if (value.empty()) return Status();  // changes live in memory
  auto name = parseChangeTableName(value);
  if (!name) return Status::error(std::string(texts::kInvalidChangesTable) + name.error().message());
  out.config.changesTable = std::move(*name);
  return Status();
}

Status applyChangesConnectionString(const std::string& value, ResolvedSettings& out) {
  out.config.changesConnectionString = value;
  return Status();
}

Status applyReplica(const std::string& value, ResolvedSettings& out) {
  out.config.api.replica = value;
  return Status();
}

// A name the proxy can match and a certificate can hold: dot-separated
// labels of letters, digits and '-' (not at either end), 1 to 63 bytes each,
// 253 in all; a Unicode name is checked in its IDNA form.
Status checkHostName(std::string_view host) {
  std::string ascii(host);
  if (std::any_of(ascii.begin(), ascii.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    auto converted = platform::idnaToAscii(ascii);
    if (!converted) return Status::error("it has no IDNA form");
    ascii = std::move(*converted);
  }
  if (ascii.empty() || ascii.size() > 253) return Status::error("a host name has 1 to 253 characters");
  std::size_t start = 0;
  while (start <= ascii.size()) {
    const std::size_t end = std::min(ascii.find('.', start), ascii.size());
    const std::string_view label = std::string_view(ascii).substr(start, end - start);
    if (label.empty() || label.size() > 63) return Status::error("each label has 1 to 63 characters");
    if (label.front() == '-' || label.back() == '-') return Status::error("a label neither starts nor ends with '-'");
    for (const char c : label) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') {
        return Status::error("a label holds only letters, digits and '-'");
      }
    }
    start = end + 1;
  }
  return Status();
}

Status applyMaintenanceHost(const std::string& value, ResolvedSettings& out) {
  if (Status checked = checkHostName(value); !checked.ok()) {
    std::string quoted;
    appendJsonString(quoted, value);
    return Status::error(std::string(texts::kInvalidMaintenanceHost) + quoted + " is not a host name: " +
                         checked.message());
  }
  out.maintenanceHost = value;
  return Status();
}

// Empty is the same as unset, as for every setting that turns a feature on:
// a line left empty in a settings file must not open port 80.
Status applyPageListen(const std::string& value, ResolvedSettings& out) {
  if (!value.empty()) out.config.pageListen = value;
  return Status();
}

Status applyPageTemplate(const std::string& value, ResolvedSettings& out) {
  out.pageTemplate = value;
  return Status();
}

// The machine's name and the port it listens on: what tells one replica
// from another in the changes they make.
std::string defaultReplicaName(const std::string& listen) {
  std::string port = "80";
  if (auto split = splitHostPort(listen); split && split->port && !split->port->empty()) port = *split->port;
  return platform::hostName() + ":" + port;
}

// In the order of the banner and of the checks after the first load.
const Setting kSettings[] = {
    {"VARNEL_LISTEN", ":9001", false, Shown::kAsIs, applyListen},
    {"VARNEL_KEY", "", true, Shown::kMasked, applyKey},
    {"VARNEL_CNNSTR", "", false, Shown::kMasked, applyConnectionString},
    {"VARNEL_INTERVAL", "1m", false, Shown::kAsIs, applyInterval},
    // Client addresses and ranges let through to sites in maintenance.
    {"VARNEL_BYPASS", std::nullopt, false, Shown::kOnlyIfSet, applyBypass},
    // The key that /traefik and /metrics want, when set.
    {"VARNEL_READ_KEY", std::nullopt, false, Shown::kMasked, applyReadKey},
    // TLS on the listener: the files' paths (never their contents).
    {"VARNEL_TLS_CERT", std::nullopt, false, Shown::kOnlyIfSet, applyTlsCertificate},
    {"VARNEL_TLS_KEY", std::nullopt, false, Shown::kOnlyIfSet, applyTlsKey},
    {"VARNEL_TLS_CLIENT_CA", "", false, Shown::kOnlyIfSet, applyTlsClientCa},
    // Where changes last: a table that every replica reads, and the login that writes it.
    {"VARNEL_CHANGES", std::nullopt, false, Shown::kOnlyIfSet, applyChangesTable},
    {"VARNEL_CHANGES_CNNSTR", std::nullopt, false, Shown::kMasked, applyChangesConnectionString},
    {"VARNEL_REPLICA", std::nullopt, false, Shown::kOnlyIfSet, applyReplica},
    // The maintenance page's own listener, and the operator's page for it.
    {"VARNEL_PAGE_LISTEN", std::nullopt, false, Shown::kOnlyIfSet, applyPageListen},
    {"VARNEL_PAGE_TEMPLATE", std::nullopt, false, Shown::kOnlyIfSet, applyPageTemplate},
    // The maintenance site's own host, in place of the one fixed at build time.
    {"VARNEL_MAINTENANCE_HOST", std::nullopt, false, Shown::kOnlyIfSet, applyMaintenanceHost},
};

}  // namespace

ResolvedSettings resolveSettings(const std::string& optionKey, const EnvLookup& env) {
  ResolvedSettings out;
  for (const Setting& setting : kSettings) {
    std::optional<std::string> value;
    if (setting.fallback) value = std::string(*setting.fallback);
    if (setting.fromOption && !optionKey.empty()) value = optionKey;
    auto fromEnv = env(setting.name);
    const bool set = fromEnv.has_value();
    if (fromEnv) value = std::move(*fromEnv);
    if (!value) continue;

    const std::string label = std::string(setting.name) + ": ";
    const bool unset = setting.shown == Shown::kOnlyIfSet && !set;
    if (!unset) out.banner.push_back(bannerLine(label, setting.shown == Shown::kMasked ? maskSecret(*value) : *value));
    if (Status status = setting.apply(*value, out); !status.ok() && !out.invalid) out.invalid = status.message();
  }
  if (out.config.api.replica.empty()) out.config.api.replica = defaultReplicaName(out.listen);
  // Told at start, not by the database at the first change, which it would refuse.
  if (out.config.changesTable && !out.invalid &&
      utf8::utf16Length(out.config.api.replica) > bounds::kReplicaNameCharacters) {
    out.invalid = std::string(texts::kInvalidReplica) + "the name has more than " +
                  std::to_string(bounds::kReplicaNameCharacters) + " characters, which the changes table holds";
  }
  return out;
}

std::string maskSecret(const std::string& secret) { return secret.empty() ? "" : "********"; }

std::string bannerLine(const std::string& label, const std::string& value) { return label + " " + value; }

}  // namespace varnel
