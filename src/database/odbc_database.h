// The SQL Server client: the database layer over ODBC (unixODBC with
// FreeTDS on Linux, the system's ODBC on Windows).
#pragma once

#include <string>
#include <vector>

#include "database/database.h"

namespace varnel {

// A handle on SQL Server through ODBC: the DatabaseFactory of the service.
Result<std::unique_ptr<Database>> openSqlServer(const std::string& connectionString);

// The ODBC drivers the driver manager knows, by name.
std::vector<std::string> installedOdbcDrivers();

}  // namespace varnel
