// The database as the load sees it: a handle opened from a connection
// string by a factory, one statement, its rows stepped through, and from
// each row exactly one text and one flag.
//
// Kept abstract so that tests can put a fake behind it. A handle and its
// result sets belong to one thread at a time; separate handles may be used
// from separate threads at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"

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
};

// A handle on a database. Destroying it closes it and its connection.
class Database {
 public:
  virtual ~Database() = default;
  // Runs a statement without parameters; connects first if need be.
  virtual Result<std::unique_ptr<ResultSet>> query(std::string_view statement) = 0;
};

// Makes a handle from a connection string without connecting yet. Fails
// only when no handle can be made at all (the build has no client).
// Passed to whoever loads, so that tests put a fake database behind it.
using DatabaseFactory = std::function<Result<std::unique_ptr<Database>>(const std::string& connectionString)>;

}  // namespace varnel
