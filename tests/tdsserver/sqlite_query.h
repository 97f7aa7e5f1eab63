// Runs statements on the SQLite file and describes their columns in the
// terms of SQL Server types, from the columns' declared types. One session
// per client connection, so that a transaction spans its statements.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

struct sqlite3;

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
  long long changes = 0;  // rows an UPDATE, INSERT or DELETE touched
};

struct QueryError {
  int number;  // SQL Server's error number
  std::string message;
};

// A parameter as the client bound it: "@P1" and its value.
struct NamedValue {
  std::string name;
  Value value;
};

class SqliteSession {
 public:
  // Opens an in-memory database with the file attached under the schema
  // name "vqcluster", as SQL Server's schema is named.
  explicit SqliteSession(const std::string& databasePath);
  ~SqliteSession();

  std::variant<QueryResult, QueryError> run(const std::string& sql, const std::vector<NamedValue>& params = {});

  // A transaction, as the client's transaction manager requests ask.
  void begin();
  // False, and rolled back, when the commit did not take.
  bool commit();
  void rollback();

 private:
  sqlite3* db_ = nullptr;
  bool attached_ = false;
  bool inTransaction_ = false;
};

}  // namespace tdsserver
