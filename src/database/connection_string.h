// Connection strings as operators write them, read and turned into what
// the ODBC driver manager takes (written by odbc_string_writer.h).
//
// Accepted forms, read as the common Go SQL Server client reads them:
//   - ODBC, holding "Driver=" or "DSN=": passed on unchanged;
//   - ADO style: "server=host[,port][\instance];user id=...;password=...;
//     database=...;encrypt=...;TrustServerCertificate=...;app name=...;
//     connection timeout=..."; a value holding ';' goes in double quotes,
//     with "" for a quote; a value starting with ' or { is plain text;
//   - "odbc:" and the same keys, a value holding ';' in braces, with }} for
//     a brace;
//   - URL: "sqlserver://user:password@host:port/instance?database=...&...";
//   - empty: localhost, port 1433.
// All but the first are written out for the preferred SQL Server driver
// that is installed. Unknown keys are ignored; text that cannot be a key
// ("odbc:server" with the prefix mistyped) is refused. Error texts name
// keys, never values.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"

namespace varnel {

struct SqlServerTarget {
  std::string host = "localhost";
  std::optional<unsigned> port;
  std::string instance;
  std::string user;
  std::string password;
  std::string database;
  std::string encrypt;  // as given: disable, false, true, strict, yes, no...
  std::optional<bool> trustServerCertificate;
  std::string appName;
  std::optional<unsigned> loginTimeoutSeconds;
};

struct OdbcConnectRequest {
  std::string connectionString;
  // 15 s when the string sets none; unset when an ODBC string names a
  // timeout key of its own, which the driver then reads.
  std::optional<unsigned> loginTimeoutSeconds;
  std::string password;                         // kept out of every error text
  // The string asks for the server's certificate to be checked, and the
  // driver chosen for it will not check it (see leavesCertificateUnchecked).
  bool certificateUnchecked = false;
};

// The ADO form, or the "odbc:" form.
Result<SqlServerTarget> parseAdoConnectionString(const std::string& text);
Result<SqlServerTarget> parseUrlConnectionString(const std::string& text);
bool isOdbcConnectionString(const std::string& text);

// Translates any accepted form; `installedDrivers` lists the ODBC drivers
// that the driver manager knows, or says why it could not.
using DriverList = std::function<Result<std::vector<std::string>>()>;
Result<OdbcConnectRequest> translateConnectionString(const std::string& text, const DriverList& installedDrivers);

}  // namespace varnel
