/*
 * Runs SQL meant for SQL Server on a SQLite file and gives back typed columns and rows, or an
 * error with a SQL Server number. Each session has its own connection, with the file attached
 * under the schema name the queries use. run() prepares the statement, binds the parameters,
 * describes the columns and then collects all rows in memory. The transaction methods share one
 * flag, which must agree with SQLite's own state.
 */
#include "sqlite_query.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace tdsserver {
namespace {

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

ColumnInfo describe(sqlite3_stmt* statement, int index) {
  ColumnInfo info;
  info.name = sqlite3_column_name(statement, index);
  const char* declared = sqlite3_column_decltype(statement, index);
  // An expression has no declared type: the database's clock is a time.
  std::string type = declared ? upper(declared) : upper(info.name).starts_with("SYSUTCDATETIME") ? "DATETIME2" : "";
  if (type.find("CHAR") != std::string::npos || type.find("TEXT") != std::string::npos) {
    info.type = ColumnType::kNVarChar;
  } else if (type.starts_with("BIT")) {
    info.type = ColumnType::kBit;
  } else if (type.starts_with("BIGINT")) {
    // Tested before the INT branch below, because BIGINT contains INT too.
    info.type = ColumnType::kBigInt;
  } else if (type.find("INT") != std::string::npos) {
    info.type = ColumnType::kInt;
  } else if (type.starts_with("DECIMAL") || type.starts_with("NUMERIC")) {
    info.type = ColumnType::kDecimal;
    // DECIMAL(10,2) gives 10 and 2. DECIMAL(10) stops the scan after the first number and keeps
    // scale 0; without parentheses both defaults stay.
    int precision = 18, scale = 0;
    if (const auto open = type.find('('); open != std::string::npos) {
      std::sscanf(type.c_str() + open, "(%d,%d)", &precision, &scale);
    }
    info.precision = std::clamp(precision, 1, 38);
    // The scale cannot exceed the precision: (5,9) becomes 5 and 5.
    info.scale = std::clamp(scale, 0, info.precision);
  } else if (type.starts_with("DATE")) {
    info.type = ColumnType::kDateTime;
  } else if (type.starts_with("REAL") || type.starts_with("FLOAT") || type.starts_with("DOUBLE")) {
    info.type = ColumnType::kFloat;
  }
  return info;
}

// The kind follows the stored value, not the declared type: SQLite lets a column hold values of
// another type, so this can differ from what describe() said.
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

// SQL Server's clock, in UTC, as SQLite writes times.
void sysUtcDateTime(sqlite3_context* context, int, sqlite3_value**) {
  sqlite3_stmt* statement = nullptr;
  sqlite3* db = sqlite3_context_db_handle(context);
  sqlite3_prepare_v2(db, "SELECT strftime('%Y-%m-%d %H:%M:%f', 'now')", -1, &statement, nullptr);
  if (statement && sqlite3_step(statement) == SQLITE_ROW) {
    // SQLITE_TRANSIENT makes SQLite copy the text, which belongs to the statement finalized below.
    sqlite3_result_text(context, reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), -1,
                        SQLITE_TRANSIENT);
  } else {
    sqlite3_result_null(context);
  }
  sqlite3_finalize(statement);
}

void bind(sqlite3_stmt* statement, const std::vector<NamedValue>& params) {
  for (const NamedValue& param : params) {
    const int index = sqlite3_bind_parameter_index(statement, param.name.c_str());
    // The SQL does not use this name. Parameters that get no value here stay NULL.
    if (index == 0) continue;
    if (const auto* i = std::get_if<long long>(&param.value)) sqlite3_bind_int64(statement, index, *i);
    else if (const auto* d = std::get_if<double>(&param.value)) sqlite3_bind_double(statement, index, *d);
    else if (const auto* s = std::get_if<std::string>(&param.value))
      sqlite3_bind_text(statement, index, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    else sqlite3_bind_null(statement, index);
  }
}

}  // namespace

SqliteSession::SqliteSession(const std::string& databasePath) {
  // Without SQLITE_OPEN_CREATE, which attached files follow too, a wrong path makes the ATTACH
  // fail instead of creating an empty file.
  sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_busy_timeout(db_, 5000);
  sqlite3_create_function(db_, "SYSUTCDATETIME", 0, SQLITE_UTF8, nullptr, sysUtcDateTime, nullptr, nullptr);
  const std::string attach = "ATTACH DATABASE '" + databasePath + "' AS vqcluster";
  // A constructor has no result to return, so the failure is kept and run() reports it.
  attached_ = sqlite3_exec(db_, attach.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

SqliteSession::~SqliteSession() {
  if (inTransaction_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db_);
}

void SqliteSession::begin() {
  // SQLite does not nest BEGIN, so a call inside an open transaction changes nothing.
  if (!inTransaction_) inTransaction_ = sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool SqliteSession::commit() {
  if (!inTransaction_) return true;
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    // A COMMIT that fails, on a lock for example, can leave the transaction open; rolling back
    // releases its locks and clears the flag.
    rollback();
    return false;
  }
  inTransaction_ = false;
  return true;
}

void SqliteSession::rollback() {
  if (inTransaction_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  // Cleared even when ROLLBACK fails, since SQLite may already have rolled back by itself after an
  // error.
  inTransaction_ = false;
}

std::variant<QueryResult, QueryError> SqliteSession::run(const std::string& sql, const std::vector<NamedValue>& params) {
  if (!attached_) return QueryError{4060, "Cannot open database requested by the login."};
  sqlite3_stmt* rawStatement = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &rawStatement, nullptr) != SQLITE_OK) {
    const std::string message = sqlite3_errmsg(db_);
    if (message.starts_with("no such table: ")) {
      // The prefix is 15 characters long: "no such table: vqcluster.missing_view" leaves
      // vqcluster.missing_view.
      return QueryError{208, "Invalid object name '" + message.substr(15) + "'."};
    }
    return QueryError{102, "Incorrect syntax: " + message};
  }
  // Finalizes on each return below; a statement left open would make sqlite3_close refuse.
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(rawStatement, &sqlite3_finalize);
  bind(statement.get(), params);

  QueryResult result;
  const int count = sqlite3_column_count(statement.get());
  // Described before the first step, so a result without rows still has its columns.
  for (int i = 0; i < count; ++i) result.columns.push_back(describe(statement.get(), i));
  int rc;
  while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
    std::vector<Value> row;
    for (int i = 0; i < count; ++i) row.push_back(valueAt(statement.get(), i));
    result.rows.push_back(std::move(row));
  }
  if (rc == SQLITE_CONSTRAINT) {
    return QueryError{2627, std::string("Violation of PRIMARY KEY constraint: ") + sqlite3_errmsg(db_)};
  }
  if (rc != SQLITE_DONE) return QueryError{50000, sqlite3_errmsg(db_)};
  // sqlite3_changes keeps the count of the last write, which would be stale after a SELECT; a
  // statement with columns therefore reports 0.
  result.changes = count == 0 ? sqlite3_changes(db_) : 0;
  return result;
}

}  // namespace tdsserver
