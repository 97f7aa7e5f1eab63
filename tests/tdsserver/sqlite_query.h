// Runs one SELECT on the SQLite file and describes its columns in the terms
// of SQL Server types, from the columns' declared types.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tdsserver {

enum class ColumnType { kNVarChar, kBit, kInt, kBigInt, kDecimal, kDateTime, kFloat };

struct ColumnInfo {
  std::string name;
  ColumnType type = ColumnType::kNVarChar;
  int precision = 18;
  int scale = 0;
};

// A null, an integer, a real, or text, as SQLite holds it.
using Value = std::variant<std::monostate, long long, double, std::string>;

struct QueryResult {
  std::vector<ColumnInfo> columns;
  std::vector<std::vector<Value>> rows;
};

struct QueryError {
  int number;  // SQL Server's error number
  std::string message;
};

// Opens the file, attached under the schema name "vqcluster", and runs `sql`.
std::variant<QueryResult, QueryError> runQuery(const std::string& databasePath, const std::string& sql);

}  // namespace tdsserver
