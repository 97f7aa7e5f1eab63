// The SQL Server client: the database layer over ODBC (unixODBC with
// FreeTDS on Linux, the system's ODBC on Windows).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "database/database.h"

namespace varnel {

// A handle on SQL Server through ODBC: the DatabaseFactory of the service.
Result<std::unique_ptr<Database>> openSqlServer(const std::string& connectionString);

// `message` with `password` masked where it stands as the value of a
// password key ("PWD=", "password=", braced or not). Elsewhere the text is
// left as it is: a password may be a word of the message itself.
std::string maskPassword(std::string_view message, std::string_view password);

// The ODBC drivers the driver manager knows, by name. When the manager
// cannot read its list (as at the open-file limit), the last list it gave
// stands; before there is one, the error says why.
Result<std::vector<std::string>> installedOdbcDrivers();

// Whether the connections that `connectionString` makes, with the drivers
// installed now, would be encrypted without the server's certificate
// checked, though the string asks for the check. False for a string that
// cannot be read: its load tells why.
bool leavesServerCertificateUnchecked(const std::string& connectionString);

}  // namespace varnel
