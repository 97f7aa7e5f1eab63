#include "sqlite_query.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace tdsserver {
namespace {

ColumnInfo describe(sqlite3_stmt* statement, int index) {
  ColumnInfo info;
  info.name = sqlite3_column_name(statement, index);
  const char* declared = sqlite3_column_decltype(statement, index);
  std::string type = declared ? declared : "";
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::toupper(c); });
  if (type.find("CHAR") != std::string::npos || type.find("TEXT") != std::string::npos) {
    info.type = ColumnType::kNVarChar;
  } else if (type.starts_with("BIT")) {
    info.type = ColumnType::kBit;
  } else if (type.starts_with("BIGINT")) {
    info.type = ColumnType::kBigInt;
  } else if (type.find("INT") != std::string::npos) {
    info.type = ColumnType::kInt;
  } else if (type.starts_with("DECIMAL") || type.starts_with("NUMERIC")) {
    info.type = ColumnType::kDecimal;
    int precision = 18, scale = 0;
    if (const auto open = type.find('('); open != std::string::npos) {
      std::sscanf(type.c_str() + open, "(%d,%d)", &precision, &scale);
    }
    info.precision = std::clamp(precision, 1, 38);
    info.scale = std::clamp(scale, 0, info.precision);
  } else if (type.starts_with("DATE")) {
    info.type = ColumnType::kDateTime;
  } else if (type.starts_with("REAL") || type.starts_with("FLOAT") || type.starts_with("DOUBLE")) {
    info.type = ColumnType::kFloat;
  }
  return info;
}

Value valueAt(sqlite3_stmt* statement, int index) {
  switch (sqlite3_column_type(statement, index)) {
    case SQLITE_NULL: return std::monostate{};
    case SQLITE_INTEGER: return static_cast<long long>(sqlite3_column_int64(statement, index));
    case SQLITE_FLOAT: return sqlite3_column_double(statement, index);
    default: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
      return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, index)));
    }
  }
}

}  // namespace

std::variant<QueryResult, QueryError> runQuery(const std::string& databasePath, const std::string& sql) {
  sqlite3* raw = nullptr;
  sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE, nullptr);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
  sqlite3_busy_timeout(db.get(), 5000);

  const std::string attach = "ATTACH DATABASE '" + databasePath + "' AS vqcluster";
  if (sqlite3_exec(db.get(), attach.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return QueryError{4060, "Cannot open database requested by the login."};
  }

  sqlite3_stmt* rawStatement = nullptr;
  if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &rawStatement, nullptr) != SQLITE_OK) {
    const std::string message = sqlite3_errmsg(db.get());
    if (message.starts_with("no such table: ")) {
      return QueryError{208, "Invalid object name '" + message.substr(15) + "'."};
    }
    return QueryError{102, "Incorrect syntax: " + message};
  }
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(rawStatement, &sqlite3_finalize);

  QueryResult result;
  const int count = sqlite3_column_count(statement.get());
  for (int i = 0; i < count; ++i) result.columns.push_back(describe(statement.get(), i));
  int rc;
  while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
    std::vector<Value> row;
    for (int i = 0; i < count; ++i) row.push_back(valueAt(statement.get(), i));
    result.rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) return QueryError{50000, sqlite3_errmsg(db.get())};
  return result;
}

}  // namespace tdsserver
