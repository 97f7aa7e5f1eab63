// The SQL Server client: the database layer over ODBC (unixODBC with
// FreeTDS on Linux, the system's ODBC on Windows).
#pragma once

#include <string>
#include <vector>

namespace varnel {

// Registers the client under the driver name "sqlserver".
void registerSqlServerDriver();

// The ODBC drivers the driver manager knows, by name.
std::vector<std::string> installedOdbcDrivers();

}  // namespace varnel
