#include "database/odbc_database.h"

#ifdef _WIN32
#include <windows.h>
#endif
#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <algorithm>
#include <mutex>
#include <memory>
#include <optional>
#include <vector>

#include "base/contract_texts.h"
#include "base/text.h"
#include "base/utf8.h"
#include "database/connection_string.h"
#include "database/database.h"

namespace varnel {
namespace {

using WideString = std::basic_string<SQLWCHAR>;

WideString wide(std::string_view text) {
  const std::u16string utf16 = utf8::toUtf16(text);
  return WideString(utf16.begin(), utf16.end());
}

std::string narrow(const SQLWCHAR* text, std::size_t length) {
  const std::u16string utf16(text, text + length);
  return utf8::fromUtf16(utf16);
}

bool succeeded(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// One ODBC handle, freed when it goes.
class OdbcHandle {
 public:
  OdbcHandle(SQLSMALLINT type, SQLHANDLE parent) : type_(type) {
    if (!succeeded(SQLAllocHandle(type, parent, &handle_))) handle_ = SQL_NULL_HANDLE;
  }
  ~OdbcHandle() {
    if (handle_ != SQL_NULL_HANDLE) SQLFreeHandle(type_, handle_);
  }
  OdbcHandle(const OdbcHandle&) = delete;
  OdbcHandle& operator=(const OdbcHandle&) = delete;

  SQLHANDLE get() const { return handle_; }
  SQLSMALLINT type() const { return type_; }

 private:
  SQLSMALLINT type_;
  SQLHANDLE handle_ = SQL_NULL_HANDLE;
};

// One environment for the process, made on first use and kept for its life.
SQLHENV environment() {
  static const SQLHENV env = [] {
    SQLHENV handle = SQL_NULL_HENV;
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &handle);
    SQLSetEnvAttr(handle, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    return handle;
  }();
  return env;
}

// The driver's messages for the last call on `handle`, with the password
// (if the driver ever echoes it) masked.
Status diagnostics(const OdbcHandle& handle, const std::string& fallback, const std::string& secret) {
  std::string text;
  for (SQLSMALLINT record = 1;; ++record) {
    SQLWCHAR state[6] = {};
    SQLINTEGER nativeError = 0;
    SQLWCHAR message[1024];
    SQLSMALLINT length = 0;
    const SQLRETURN rc = SQLGetDiagRecW(handle.type(), handle.get(), record, state, &nativeError,
                                        message, static_cast<SQLSMALLINT>(std::size(message)), &length);
    if (!succeeded(rc)) break;
    if (!text.empty()) text += "; ";
    const auto shown = std::min<std::size_t>(static_cast<std::size_t>(length), std::size(message) - 1);
    text += narrow(message, shown) + " (SQLSTATE " + narrow(state, 5) + ")";
  }
  if (text.empty()) text = fallback;
  return Status::error(maskPassword(text, secret));
}

// The driver manager's messages for the last call on the environment.
std::string environmentDiagnostics(const std::string& fallback) {
  SQLWCHAR state[6] = {};
  SQLINTEGER nativeError = 0;
  SQLWCHAR message[1024];
  SQLSMALLINT length = 0;
  if (!succeeded(SQLGetDiagRecW(SQL_HANDLE_ENV, environment(), 1, state, &nativeError, message,
                                static_cast<SQLSMALLINT>(std::size(message)), &length))) {
    return fallback;
  }
  const auto shown = std::min<std::size_t>(static_cast<std::size_t>(length), std::size(message) - 1);
  return narrow(message, shown) + " (SQLSTATE " + narrow(state, 5) + ")";
}

class OdbcResultSet : public ResultSet {
 public:
  explicit OdbcResultSet(std::unique_ptr<OdbcHandle> statement) : statement_(std::move(statement)) {}

  ~OdbcResultSet() override { SQLCloseCursor(statement_->get()); }

  bool next() override {
    const SQLRETURN rc = SQLFetch(statement_->get());
    if (rc == SQL_NO_DATA) return false;
    if (!succeeded(rc)) {
      error_ = diagnostics(*statement_, "reading the rows failed", "");
      return false;
    }
    return true;
  }

  Status scan(std::string& text, bool& flag) override {
    SQLSMALLINT columns = 0;
    SQLNumResultCols(statement_->get(), &columns);
    if (columns != 2) {
      return Status::error("sql: expected " + std::to_string(columns) +
                           std::string(texts::kScanArguments));
    }
    auto name = readText(1);
    if (!name) return name.error();
    if (!*name) return scanError(1, "converting NULL to string is unsupported");
    text = std::move(**name);
    return readFlag(flag);
  }

  Status err() override { return error_; }

  Result<std::optional<std::string>> text(unsigned column) override {
    return readText(static_cast<SQLUSMALLINT>(column));
  }

  Result<std::optional<bool>> flag(unsigned column) override {
    std::int64_t value = 0;
    SQLLEN indicator = 0;
    const SQLRETURN rc = SQLGetData(statement_->get(), static_cast<SQLUSMALLINT>(column), SQL_C_SBIGINT, &value,
                                    sizeof value, &indicator);
    if (!succeeded(rc)) return unexpected(diagnostics(*statement_, "reading a column failed", ""));
    if (indicator == SQL_NULL_DATA) return std::optional<bool>();
    if (value != 0 && value != 1) {
      return unexpected(scanError(static_cast<SQLUSMALLINT>(column),
                                  "sql/driver: couldn't convert " + std::to_string(value) + " into type bool"));
    }
    return std::optional<bool>(value == 1);
  }

  Result<std::optional<UtcTime>> time(unsigned column) override {
    SQL_TIMESTAMP_STRUCT value{};
    SQLLEN indicator = 0;
    const SQLRETURN rc = SQLGetData(statement_->get(), static_cast<SQLUSMALLINT>(column), SQL_C_TYPE_TIMESTAMP,
                                    &value, sizeof value, &indicator);
    if (!succeeded(rc)) return unexpected(diagnostics(*statement_, "reading a column failed", ""));
    if (indicator == SQL_NULL_DATA) return std::optional<UtcTime>();
    return std::optional<UtcTime>(fromCivil({value.year, value.month, value.day, value.hour, value.minute,
                                             value.second, static_cast<std::uint32_t>(value.fraction)}));
  }

 private:
  struct Column {
    std::string name;
    SQLSMALLINT type = 0;
  };

  Column describe(SQLUSMALLINT index) {
    SQLWCHAR name[256];
    SQLSMALLINT nameLength = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    SQLDescribeColW(statement_->get(), index, name, static_cast<SQLSMALLINT>(std::size(name)),
                    &nameLength, &type, &size, &digits, &nullable);
    const auto shown = std::min<std::size_t>(static_cast<std::size_t>(nameLength), std::size(name) - 1);
    return Column{narrow(name, shown), type};
  }

  Status scanError(SQLUSMALLINT index, const std::string& what) {
    return Status::error("sql: Scan error on column index " + std::to_string(index - 1) + ", name \"" +
                         describe(index).name + "\": " + what);
  }

  // The column as text, whatever its type; nullopt for a null.
  Result<std::optional<std::string>> readText(SQLUSMALLINT index) {
    WideString collected;
    SQLWCHAR chunk[512];
    for (;;) {
      SQLLEN indicator = 0;
      const SQLRETURN rc = SQLGetData(statement_->get(), index, SQL_C_WCHAR, chunk, sizeof chunk, &indicator);
      if (rc == SQL_NO_DATA) break;
      if (!succeeded(rc)) return unexpected(diagnostics(*statement_, "reading a column failed", ""));
      if (indicator == SQL_NULL_DATA) return std::optional<std::string>();
      const std::size_t room = std::size(chunk) - 1;
      const bool truncated = indicator == SQL_NO_TOTAL ||
                             static_cast<std::size_t>(indicator) / sizeof(SQLWCHAR) > room;
      collected.append(chunk, truncated ? room : static_cast<std::size_t>(indicator) / sizeof(SQLWCHAR));
      if (rc == SQL_SUCCESS) break;
    }
    return std::optional<std::string>(narrow(collected.data(), collected.size()));
  }

  Status readFlag(bool& flag) {
    const Column column = describe(2);
    const auto cannot = [&](const std::string& shown) {
      return scanError(2, "sql/driver: couldn't convert " + shown + " into type bool");
    };
    switch (column.type) {
      case SQL_BIT: case SQL_TINYINT: case SQL_SMALLINT: case SQL_INTEGER: case SQL_BIGINT: {
        std::int64_t value = 0;
        SQLLEN indicator = 0;
        const SQLRETURN rc = SQLGetData(statement_->get(), 2, SQL_C_SBIGINT, &value, sizeof value, &indicator);
        if (!succeeded(rc)) return diagnostics(*statement_, "reading a column failed", "");
        if (indicator == SQL_NULL_DATA) return cannot("<nil> (<nil>)");
        if (value != 0 && value != 1) return cannot(std::to_string(value));
        flag = value == 1;
        return Status();
      }
      case SQL_CHAR: case SQL_VARCHAR: case SQL_LONGVARCHAR:
      case SQL_WCHAR: case SQL_WVARCHAR: case SQL_WLONGVARCHAR: {
        auto text = readText(2);
        if (!text) return text.error();
        if (!*text) return cannot("<nil> (<nil>)");
        static const char* const kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
        static const char* const kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
        for (const char* word : kTrue) {
          if (**text == word) return flag = true, Status();
        }
        for (const char* word : kFalse) {
          if (**text == word) return flag = false, Status();
        }
        return cannot("\"" + **text + "\"");
      }
      default: {
        auto text = readText(2);
        if (text && !*text) return cannot("<nil> (<nil>)");
        return cannot(text && *text ? "\"" + **text + "\"" : "a value of SQL type " + std::to_string(column.type));
      }
    }
  }

  std::unique_ptr<OdbcHandle> statement_;
  Status error_;
};

class OdbcDatabase : public Database {
 public:
  explicit OdbcDatabase(std::string connectionString) : connectionString_(std::move(connectionString)) {}

  ~OdbcDatabase() override {
    if (!connected_) return;
    // Some drivers refuse to disconnect within a transaction.
    if (manualCommit_) SQLEndTran(SQL_HANDLE_DBC, connection_->get(), SQL_ROLLBACK);
    SQLDisconnect(connection_->get());
  }

  Result<std::unique_ptr<ResultSet>> query(std::string_view statement) override { return query(statement, {}); }

  Result<std::unique_ptr<ResultSet>> query(std::string_view statement, std::span<const SqlValue> params) override {
    auto handle = run(statement, params);
    if (!handle) return unexpected(handle.error());
    return std::make_unique<OdbcResultSet>(std::move(*handle));
  }

  Result<std::int64_t> execute(std::string_view statement, std::span<const SqlValue> params) override {
    auto handle = run(statement, params);
    if (!handle) return unexpected(handle.error());
    SQLLEN rows = 0;
    if (!succeeded(SQLRowCount((*handle)->get(), &rows))) {
      return unexpected(diagnostics(**handle, "the row count could not be read", password_));
    }
    return static_cast<std::int64_t>(rows);
  }

  Status begin() override {
    if (!connected_) {
      if (Status status = connect(); !status.ok()) return status;
    }
    // Once off, a commit or rollback starts the next transaction by itself.
    if (!manualCommit_) {
      const SQLRETURN rc = SQLSetConnectAttr(connection_->get(), SQL_ATTR_AUTOCOMMIT,
                                             reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
      if (!succeeded(rc)) return diagnostics(*connection_, "cannot start a transaction", password_);
      manualCommit_ = true;
    }
    inTransaction_ = true;
    return Status();
  }

  Status commit() override { return endTransaction(SQL_COMMIT, "the commit failed"); }
  Status rollback() override { return endTransaction(SQL_ROLLBACK, "the rollback failed"); }

  void limitEachStatement(std::chrono::seconds limit) override { limit_ = limit; }

 private:
  Status endTransaction(SQLSMALLINT kind, const char* fallback) {
    if (!inTransaction_) return Status::error("no transaction is open");
    inTransaction_ = false;
    if (!succeeded(SQLEndTran(SQL_HANDLE_DBC, connection_->get(), kind))) {
      return diagnostics(*connection_, fallback, password_);
    }
    return Status();
  }

  // Runs a statement with its parameters bound; the statement's handle.
  Result<std::unique_ptr<OdbcHandle>> run(std::string_view statement, std::span<const SqlValue> params) {
    if (!connected_) {
      if (Status status = connect(); !status.ok()) return unexpected(status);
    }
    auto handle = std::make_unique<OdbcHandle>(SQL_HANDLE_STMT, connection_->get());
    if (handle->get() == SQL_NULL_HANDLE) return fail("cannot allocate an ODBC statement");
    if (limit_) {
      SQLSetStmtAttr(handle->get(), SQL_ATTR_QUERY_TIMEOUT,
                     reinterpret_cast<SQLPOINTER>(static_cast<std::uintptr_t>(limit_->count())), 0);
    }
    // The buffers stay in place until the statement has run.
    std::vector<WideString> texts(params.size());
    std::vector<SQLLEN> lengths(params.size());
    std::vector<unsigned char> flags(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      const auto number = static_cast<SQLUSMALLINT>(i + 1);
      SQLRETURN rc;
      if (const bool* flag = std::get_if<bool>(&params[i])) {
        flags[i] = *flag ? 1 : 0;
        lengths[i] = 0;
        rc = SQLBindParameter(handle->get(), number, SQL_PARAM_INPUT, SQL_C_BIT, SQL_BIT, 1, 0, &flags[i], 0,
                              &lengths[i]);
      } else {
        const std::string* text = std::get_if<std::string>(&params[i]);
        if (text) texts[i] = wide(*text);
        texts[i].push_back(0);
        const std::size_t characters = texts[i].size() - 1;
        lengths[i] = text ? static_cast<SQLLEN>(characters * sizeof(SQLWCHAR)) : SQL_NULL_DATA;
        // Past 4000 characters an NVARCHAR parameter must be the long kind.
        const SQLSMALLINT type = characters > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR;
        rc = SQLBindParameter(handle->get(), number, SQL_PARAM_INPUT, SQL_C_WCHAR, type,
                              std::max<SQLULEN>(characters, 1), 0, texts[i].data(),
                              static_cast<SQLLEN>(texts[i].size() * sizeof(SQLWCHAR)), &lengths[i]);
      }
      if (!succeeded(rc)) return unexpected(diagnostics(*handle, "a parameter could not be bound", password_));
    }
    WideString text = wide(statement);
    const SQLRETURN rc = SQLExecDirectW(handle->get(), text.data(), static_cast<SQLINTEGER>(text.size()));
    if (!succeeded(rc) && rc != SQL_NO_DATA) {
      return unexpected(diagnostics(*handle, "the statement failed", password_));
    }
    return handle;
  }

  Status connect() {
    auto request = translateConnectionString(connectionString_, installedOdbcDrivers);
    if (!request) return request.error();
    password_ = request->password;

    connection_ = std::make_unique<OdbcHandle>(SQL_HANDLE_DBC, environment());
    if (connection_->get() == SQL_NULL_HANDLE) return Status::error("cannot allocate an ODBC connection");
    std::optional<unsigned> loginTimeout = request->loginTimeoutSeconds;
    if (limit_ && (!loginTimeout || *loginTimeout > limit_->count())) loginTimeout = static_cast<unsigned>(limit_->count());
    if (loginTimeout) {
      SQLSetConnectAttr(connection_->get(), SQL_ATTR_LOGIN_TIMEOUT,
                        reinterpret_cast<SQLPOINTER>(static_cast<std::uintptr_t>(*loginTimeout)), 0);
    }
    WideString text = wide(request->connectionString);
    // Passed as NUL-terminated: drivers look for the end of the last value.
    const SQLRETURN rc = SQLDriverConnectW(connection_->get(), nullptr, text.data(), SQL_NTS, nullptr, 0,
                                           nullptr, SQL_DRIVER_NOPROMPT);
    // The string holds the password: do not keep it longer than needed.
    std::fill(text.begin(), text.end(), SQLWCHAR(0));
    if (!succeeded(rc)) return diagnostics(*connection_, "connecting failed", password_);
    connected_ = true;
    return Status();
  }

  std::string connectionString_;
  std::string password_;
  std::unique_ptr<OdbcHandle> connection_;
  bool connected_ = false;
  bool inTransaction_ = false;
  bool manualCommit_ = false;  // autocommit is off
  std::optional<std::chrono::seconds> limit_;
};

}  // namespace

bool leavesServerCertificateUnchecked(const std::string& connectionString) {
  const auto request = translateConnectionString(connectionString, installedOdbcDrivers);
  return request && request->certificateUnchecked;
}

Result<std::vector<std::string>> installedOdbcDrivers() {
  static std::mutex lastGoodMutex;
  static std::vector<std::string> lastGood;  // guarded by lastGoodMutex
  std::vector<std::string> drivers;
  std::string failure;
  if (environment() == SQL_NULL_HENV) failure = "cannot allocate an ODBC environment";
  for (SQLUSMALLINT direction = SQL_FETCH_FIRST; failure.empty(); direction = SQL_FETCH_NEXT) {
    SQLWCHAR name[256];
    SQLWCHAR attributes[1024];
    SQLSMALLINT nameLength = 0, attributesLength = 0;
    const SQLRETURN rc = SQLDriversW(environment(), direction, name, static_cast<SQLSMALLINT>(std::size(name)),
                                     &nameLength, attributes, static_cast<SQLSMALLINT>(std::size(attributes)),
                                     &attributesLength);
    if (rc == SQL_NO_DATA) break;
    if (!succeeded(rc)) {
      failure = environmentDiagnostics("the driver manager could not read its list of drivers");
      break;
    }
    const auto shown = std::min<std::size_t>(static_cast<std::size_t>(nameLength), std::size(name) - 1);
    drivers.push_back(narrow(name, shown));
  }
  std::lock_guard lock(lastGoodMutex);
  // A list that failed, or came back empty, as it does when the manager
  // cannot open its files: the drivers found before are still there.
  if (!failure.empty() || drivers.empty()) {
    if (!lastGood.empty()) return lastGood;
    if (!failure.empty()) return unexpected(Status::error(failure));
    return drivers;
  }
  lastGood = drivers;
  return drivers;
}

std::string maskPassword(std::string_view message, std::string_view password) {
  std::string out(message);
  if (password.empty()) return out;
  const std::string folded = text::lowerAscii(message);
  std::vector<std::size_t> values;  // where the password stands as a value
  for (const std::string_view key : {"pwd=", "password="}) {
    for (std::size_t at = folded.find(key); at != std::string::npos; at = folded.find(key, at + 1)) {
      std::size_t value = at + key.size();
      if (value < message.size() && std::string_view("{\"'").find(message[value]) != std::string_view::npos) ++value;
      const std::size_t end = value + password.size();
      if (message.compare(value, password.size(), password) == 0 &&
          (end == message.size() || std::string_view(";}\"' ").find(message[end]) != std::string_view::npos)) {
        values.push_back(value);
      }
    }
  }
  // From the back, so that each replacement leaves the places before it where they were.
  std::sort(values.rbegin(), values.rend());
  for (const std::size_t value : values) out.replace(value, password.size(), "****");
  return out;
}

Result<std::unique_ptr<Database>> openSqlServer(const std::string& connectionString) {
  return std::make_unique<OdbcDatabase>(connectionString);
}

}  // namespace varnel
