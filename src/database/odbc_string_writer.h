// The connection string the ODBC driver manager takes, written for one of
// the SQL Server drivers, each with its own keys and quoting.
#pragma once

#include <string>
#include <vector>

#include "base/status.h"
#include "database/connection_string.h"

namespace varnel {

// Drivers preferred for the translated forms, best first.
const std::vector<std::string>& preferredSqlServerDrivers();

// The ODBC connection string for `driver` (one of the preferred ones).
// Fails when a value cannot be written in that driver's quoting.
Result<std::string> buildOdbcConnectionString(const SqlServerTarget& target, const std::string& driver);

// Whether `driver` would encrypt the connection to `target` without
// checking the server's certificate, though the string asks for the check
// as the Go client reads it (encrypt true or strict, TrustServerCertificate
// not true). FreeTDS checks only by a CA named in a section of its
// freetds.conf, which it reads only for a string that names the section,
// and the strings written here never do.
bool leavesCertificateUnchecked(const SqlServerTarget& target, const std::string& driver);

}  // namespace varnel
