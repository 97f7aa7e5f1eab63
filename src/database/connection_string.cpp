#include "database/connection_string.h"

#include <algorithm>
#include <charconv>

#include "base/bounds.h"
#include "base/host_port.h"
#include "base/text.h"
#include "database/odbc_string_writer.h"
#include "base/percent.h"

namespace varnel {
namespace {

using text::trim;
std::string lower(std::string_view text) { return text::lowerAscii(text); }

std::optional<unsigned> parseNumber(std::string_view text, unsigned maximum) {
  text = trim(text);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > maximum) {
    return std::nullopt;
  }
  return value;
}

std::optional<bool> parseFlag(std::string_view text) {
  const std::string value = lower(trim(text));
  if (value == "true" || value == "yes" || value == "1") return true;
  if (value == "false" || value == "no" || value == "0") return false;
  return std::nullopt;
}

struct Pair {
  std::string key;  // lower case, trimmed
  std::string value;
};

// The prefix of the key=value form written in ODBC's quoting.
constexpr std::string_view kOdbcPrefix = "odbc:";

bool hasOdbcPrefix(std::string_view text) { return lower(text.substr(0, kOdbcPrefix.size())) == kOdbcPrefix; }

// How a form quotes a value that holds ';': between `open` and `close`.
// Any other first character, quotes of another kind included, is part of a
// plain value. The forms this reader writes and reads back write `close`
// twice for itself; drivers reading a raw ODBC string end a braced value
// at the first `close` that stands before a ';' or the end (FreeTDS's rule,
// which reads Microsoft's "}}" the same way), and take any key text.
struct Quoting {
  char open;
  char close;
  bool closeEndsBeforeSemicolon = false;
  bool checksKeys = true;
};
constexpr Quoting kAdoQuoting{'"', '"'};
constexpr Quoting kOdbcQuoting{'{', '}'};
constexpr Quoting kDriverQuoting{'{', '}', true, false};

// Whether `key` can be a key at all. Unknown keys are ignored, but text such
// as "odbc:server" or "sqlserver:" is a form mistyped, not a key.
bool isWellFormedKey(std::string_view key) {
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '_' || c == '-' || c == '.';
  });
}

// What each key of the ADO and URL forms sets, under every name clients
// give it.
enum class Field { kServer, kPort, kUser, kPassword, kDatabase, kEncrypt, kTrustServerCertificate, kAppName,
                   kTimeout, kDriver };

struct KeyName {
  std::string_view key;  // lower case
  Field field;
};

constexpr KeyName kKeyNames[] = {
    {"server", Field::kServer},
    {"data source", Field::kServer},
    {"address", Field::kServer},
    {"addr", Field::kServer},
    {"network address", Field::kServer},
    {"port", Field::kPort},
    {"user id", Field::kUser},
    {"uid", Field::kUser},
    {"user", Field::kUser},
    {"password", Field::kPassword},
    {"pwd", Field::kPassword},
    {"database", Field::kDatabase},
    {"initial catalog", Field::kDatabase},
    {"encrypt", Field::kEncrypt},
    {"trustservercertificate", Field::kTrustServerCertificate},
    {"trust server certificate", Field::kTrustServerCertificate},
    {"app name", Field::kAppName},
    {"application name", Field::kAppName},
    {"app", Field::kAppName},
    {"connection timeout", Field::kTimeout},
    {"connect timeout", Field::kTimeout},
    {"timeout", Field::kTimeout},
    {"dial timeout", Field::kTimeout},
    {"driver", Field::kDriver},
    {"dsn", Field::kDriver},
};

std::optional<Field> fieldOf(std::string_view key) {
  for (const auto& name : kKeyNames) {
    if (name.key == key) return name.field;
  }
  return std::nullopt;
}

bool isKnownKey(std::string_view key) { return fieldOf(key).has_value(); }

// A key as error texts may show it. A part after the first may be the tail
// of a value that holds a ';' without quotes (a password, say), so its text
// is shown only when it is a key this reader knows.
std::string describeKey(std::string_view key, std::size_t part) {
  if (part == 0 || isKnownKey(key)) return "\"" + std::string(key) + "\"";
  return "the key of part " + std::to_string(part + 1);
}

// Splits "k=v;k=<quoted v>" into pairs, keys in lower case.
Result<std::vector<Pair>> splitPairs(std::string_view text, Quoting quoting) {
  std::vector<Pair> pairs;
  std::size_t i = 0;
  for (std::size_t part = 0; i < text.size(); ++part) {
    const auto eq = text.find('=', i);
    const auto semicolon = text.find(';', i);
    if (eq == std::string::npos || (semicolon != std::string::npos && semicolon < eq)) {
      const auto end = semicolon == std::string::npos ? text.size() : semicolon;
      if (!trim(text.substr(i, end - i)).empty()) {
        return fail("connection string: a part has no '=' (expected key=value)");
      }
      i = end + 1;
      continue;
    }
    Pair pair{lower(trim(text.substr(i, eq - i))), {}};
    if (quoting.checksKeys && pair.key.empty()) return fail("connection string: a part has an empty key");
    if (quoting.checksKeys && !isWellFormedKey(pair.key)) {
      return fail("connection string: " + describeKey(pair.key, part) + " cannot be a key");
    }
    std::size_t j = eq + 1;
    while (j < text.size() && text[j] == ' ') ++j;
    if (j < text.size() && text[j] == quoting.open) {
      const char close = quoting.close;
      ++j;
      bool closed = false;
      if (quoting.closeEndsBeforeSemicolon) {
        const auto end = text.find(std::string{close, ';'}, j);
        const std::string_view rest = trim(text.substr(j));
        if (end != std::string_view::npos) {
          pair.value = std::string(text.substr(j, end - j));
          j = end + 1;
          closed = true;
        } else if (rest.ends_with(close)) {
          pair.value = std::string(rest.substr(0, rest.size() - 1));
          j = text.size();
          closed = true;
        }
      } else {
        while (j < text.size()) {
          if (text[j] == close) {
            if (j + 1 < text.size() && text[j + 1] == close) {
              pair.value += close;
              j += 2;
              continue;
            }
            closed = true;
            ++j;
            break;
          }
          pair.value += text[j++];
        }
      }
      if (!closed) {
        return fail("connection string: the value of " + describeKey(pair.key, part) + " has no closing quote");
      }
      while (j < text.size() && text[j] == ' ') ++j;
      if (j < text.size() && text[j] != ';') {
        return fail("connection string: unexpected text after the quoted value of " + describeKey(pair.key, part));
      }
    } else {
      const auto end = text.find(';', j);
      pair.value = std::string(trim(text.substr(j, (end == std::string::npos ? text.size() : end) - j)));
      j = end == std::string::npos ? text.size() : end;
    }
    pairs.push_back(std::move(pair));
    i = j + 1;
  }
  return pairs;
}

// "host", "host,port", "host\instance", "tcp:host,port"
Status applyServer(SqlServerTarget& target, std::string_view server) {
  server = trim(server);
  if (lower(server.substr(0, 4)) == "tcp:") server.remove_prefix(4);
  if (const auto comma = server.find(','); comma != std::string_view::npos) {
    const auto port = parseNumber(server.substr(comma + 1), 65535);
    if (!port) return Status::error("connection string: the server's port is not a number from 0 to 65535");
    target.port = *port;
    server = server.substr(0, comma);
  }
  if (const auto slash = server.find('\\'); slash != std::string_view::npos) {
    target.instance = std::string(server.substr(slash + 1));
    server = server.substr(0, slash);
  }
  server = trim(server);
  if (!server.empty() && server != "." && lower(server) != "(local)") target.host = std::string(server);
  return Status();
}

Status applyTimeout(SqlServerTarget& target, std::string_view value) {
  const auto seconds = parseNumber(value, 86400);
  if (!seconds) return Status::error("connection string: the connection timeout is not a number of seconds");
  target.loginTimeoutSeconds = *seconds;
  return Status();
}

Status applyFlagKey(std::optional<bool>& field, const std::string& key, std::string_view value) {
  const auto flag = parseFlag(value);
  if (!flag) return Status::error("connection string: \"" + key + "\" must be true or false");
  field = *flag;
  return Status();
}

// Applies one key of the ADO or URL form; unknown keys are ignored, as
// clients commonly do, so that strings made for other tools still work.
Status applyKey(SqlServerTarget& target, const std::string& key, const std::string& value) {
  const auto field = fieldOf(key);
  if (!field) return Status();
  switch (*field) {
    case Field::kServer:
      return applyServer(target, value);
    case Field::kPort: {
      const auto port = parseNumber(value, 65535);
      if (!port) return Status::error("connection string: the port is not a number from 0 to 65535");
      target.port = *port;
      break;
    }
    case Field::kUser:
      target.user = value;
      break;
    case Field::kPassword:
      target.password = value;
      break;
    case Field::kDatabase:
      target.database = value;
      break;
    case Field::kEncrypt: {
      const std::string mode = lower(trim(value));
      static const char* const kModes[] = {"disable", "false", "no", "optional", "true", "yes", "mandatory", "strict"};
      if (std::find(std::begin(kModes), std::end(kModes), mode) == std::end(kModes)) {
        return Status::error("connection string: \"encrypt\" must be disable, false, true or strict");
      }
      target.encrypt = mode;
      break;
    }
    case Field::kTrustServerCertificate:
      return applyFlagKey(target.trustServerCertificate, key, value);
    case Field::kAppName:
      target.appName = value;
      break;
    case Field::kTimeout:
      return applyTimeout(target, value);
    case Field::kDriver:
      break;  // a string that names its driver is passed to the driver manager whole
  }
  return Status();
}

}  // namespace

namespace {

// Whether a key of an ODBC string, in lower case, passes `test`. Drivers
// differ in how they quote values, so look only at what stands before each
// '=' of the parts between semicolons.
template <typename Test>
bool hasOdbcKey(const std::string& text, Test&& test) {
  bool found = false;
  text::forEachPiece(text, ';', [&](std::string_view part) {
    const auto eq = part.find('=');
    found = found || (eq != std::string_view::npos && test(lower(trim(part.substr(0, eq)))));
  });
  return found;
}

// Whether an ODBC string sets a timeout of its own ("LoginTimeout",
// "Timeout", "Connection Timeout"...), which the driver then reads.
bool namesTimeoutKey(const std::string& text) {
  return hasOdbcKey(text, [](const std::string& key) { return key.find("timeout") != std::string::npos; });
}

}  // namespace

namespace {

bool namesDriver(const std::vector<Pair>& pairs) {
  return std::any_of(pairs.begin(), pairs.end(), [](const Pair& p) { return fieldOf(p.key) == Field::kDriver; });
}

bool isUrlForm(std::string_view text) { return lower(text.substr(0, 12)) == "sqlserver://"; }

}  // namespace

// Decided from keys read with the quotes of the form the text could be, so
// that a quoted value holding ";Driver=" (a password, say) never makes the
// whole string an ODBC one: first as the ADO form, then, for strings that
// only ODBC's braces read, as ODBC.
bool isOdbcConnectionString(const std::string& text) {
  if (hasOdbcPrefix(text) || isUrlForm(text)) return false;
  if (const auto ado = splitPairs(text, kAdoQuoting)) return namesDriver(*ado);
  const auto odbc = splitPairs(text, kDriverQuoting);
  return odbc && namesDriver(*odbc);
}

Result<SqlServerTarget> parseAdoConnectionString(const std::string& text) {
  auto pairs = hasOdbcPrefix(text) ? splitPairs(std::string_view(text).substr(kOdbcPrefix.size()), kOdbcQuoting)
                                   : splitPairs(text, kAdoQuoting);
  if (!pairs) return unexpected(pairs.error());
  SqlServerTarget target;
  for (const auto& pair : *pairs) {
    if (Status status = applyKey(target, pair.key, pair.value); !status.ok()) {
      return unexpected(status);
    }
  }
  return target;
}

Result<SqlServerTarget> parseUrlConnectionString(const std::string& text) {
  const auto bad = [](std::string_view what) { return fail("connection string: " + std::string(what)); };
  std::string_view rest = std::string_view(text).substr(std::string_view("sqlserver://").size());
  SqlServerTarget target;

  std::string_view query;
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  std::string_view path;
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    path = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
  }
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view userInfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    const auto colon = userInfo.find(':');
    auto user = percentDecode(userInfo.substr(0, colon), false);
    auto password = colon == std::string_view::npos ? std::optional<std::string>("")
                                                    : percentDecode(userInfo.substr(colon + 1), false);
    if (!user || !password) return bad("the user or password holds a bad percent escape");
    target.user = *user;
    target.password = *password;
  }
  auto split = splitHostPort(rest);
  if (!split) return bad(split.error().message());
  if (split->port) {
    const auto port = parseNumber(*split->port, 65535);
    if (!port) return bad("the port is not a number from 0 to 65535");
    target.port = *port;
  }
  if (!split->host.empty()) target.host = std::move(split->host);
  if (!path.empty()) {
    auto instance = percentDecode(path, false);
    if (!instance) return bad("the instance holds a bad percent escape");
    target.instance = *instance;
  }

  Status status;
  forEachQueryPiece(query, [&](std::string_view piece) {
    if (!status.ok()) return;
    auto decoded = decodeQueryPiece(piece);
    if (!decoded) {
      status = Status::error("connection string: a query parameter holds a bad percent escape");
      return;
    }
    status = applyKey(target, lower(trim(decoded->first)), decoded->second);
  });
  if (!status.ok()) return unexpected(status);
  return target;
}

Result<OdbcConnectRequest> translateConnectionString(const std::string& text, const DriverList& installedDrivers) {
  if (isOdbcConnectionString(text)) {
    return OdbcConnectRequest{text, namesTimeoutKey(text) ? std::nullopt : std::optional<unsigned>(bounds::kLoginTimeoutSeconds), {}};
  }

  auto target = isUrlForm(text) ? parseUrlConnectionString(text) : parseAdoConnectionString(text);
  if (!target) return unexpected(target.error());

  const auto listed = installedDrivers();
  if (!listed) return fail("cannot list the ODBC drivers: " + listed.error().message());
  const std::vector<std::string>& installed = *listed;
  for (const auto& driver : preferredSqlServerDrivers()) {
    if (std::find(installed.begin(), installed.end(), driver) != installed.end()) {
      auto built = buildOdbcConnectionString(*target, driver);
      if (!built) return unexpected(built.error());
      return OdbcConnectRequest{std::move(*built), target->loginTimeoutSeconds.value_or(bounds::kLoginTimeoutSeconds),
                                target->password, leavesCertificateUnchecked(*target, driver)};
    }
  }
  return fail("no SQL Server ODBC driver is installed (looked for ODBC Driver 18 or 17 for SQL "
              "Server, FreeTDS and SQL Server)");
}

}  // namespace varnel
