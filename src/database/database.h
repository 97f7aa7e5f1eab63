// The database as the service sees it: a handle opened from a connection
// string by a factory; the view's statement, its rows stepped through, and
// from each row exactly one text and one flag; and, for the changes table,
// statements with bound parameters, their row counts, columns of any kind,
// and transactions.
//
// Kept abstract so that tests can put a fake behind it. A handle and its
// result sets belong to one thread at a time; separate handles may be used
// from separate threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/status.h"
#include "base/utc_time.h"

namespace varnel {

// The rows of one statement. Destroying it closes it.
class ResultSet {
 public:
  virtual ~ResultSet() = default;
  // Moves to the next row; false when there is none or reading failed
  // (then err() tells which).
  virtual bool next() = 0;
  // Reads the current row's two columns: the first as text, the second as
  // a boolean. Fails on a null, a value that does not convert, or a row
  // that does not have exactly two columns.
  virtual Status scan(std::string& text, bool& flag) = 0;
  // Why iteration stopped early, or ok when the rows were simply exhausted.
  virtual Status err() = 0;

  // A column of the current row, counted from 1, read as text, as a flag
  // (a bit, or the integers 0 and 1) or as a time (UTC); nullopt for a null.
  virtual Result<std::optional<std::string>> text(unsigned column);
  virtual Result<std::optional<bool>> flag(unsigned column);
  virtual Result<std::optional<UtcTime>> time(unsigned column);
};

// A value bound to a statement's parameter, never written into its text:
// a null text, a text, or a flag.
using SqlValue = std::variant<std::monostate, std::string, bool>;

// A handle on a database. Destroying it closes it and its connection.
class Database {
 public:
  virtual ~Database() = default;
  // Runs a statement without parameters; connects first if need be.
  virtual Result<std::unique_ptr<ResultSet>> query(std::string_view statement) = 0;

  // Runs a statement whose "?" marks take `params` in order, as bound
  // parameters: its rows, or the number of rows it changed.
  virtual Result<std::unique_ptr<ResultSet>> query(std::string_view statement, std::span<const SqlValue> params);
  virtual Result<std::int64_t> execute(std::string_view statement, std::span<const SqlValue> params);

  // A transaction: the statements after begin() take effect together at
  // commit(), or not at all. A handle destroyed within one rolls it back.
  virtual Status begin();
  virtual Status commit();
  virtual Status rollback();

  // A time limit for the login and for each statement from here on; a
  // statement past it fails.
  virtual void limitEachStatement(std::chrono::seconds limit);
};

// Makes a handle from a connection string without connecting yet. Fails
// only when no handle can be made at all (the build has no client).
// Passed to whoever loads, so that tests put a fake database behind it.
using DatabaseFactory = std::function<Result<std::unique_ptr<Database>>(const std::string& connectionString)>;

}  // namespace varnel
