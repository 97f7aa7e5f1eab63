// A database in memory behind the Database interface, for tests that need
// one without the TDS test database: the view's rows, the changes table
// (kept by the statements the service sends, each handle's writes taking
// effect at its commit) and the database's clock. A test scripts what goes
// wrong through `fault`, and may read back every call made.
//
// Thread-safety: handles may be used from several threads at once, as the
// service does. Set `view`, `fault` and `iterationError` while no handle is
// in use.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"
#include "base/utc_time.h"
#include "database/database.h"

namespace varnel::testing {

class FakeDatabase {
 public:
  struct ViewRow {
    ViewRow(std::string name, std::string tls = "0", Status scanError = Status())
        : name(std::move(name)), tls(std::move(tls)), scanError(std::move(scanError)) {}
    std::string name;
    std::string tls = "0";  // as the view gives it; a row with another text fails its scan
    Status scanError;       // when set, the row's scan fails with it
  };
  // A statement about to run: the number of the handle it runs on (1 for
  // the first one made), what it does, and its text.
  enum class Does { kReadView, kReadTable, kWrite };
  struct Call {
    std::uint64_t handle;
    Does does;
    std::string_view statement;
  };
  // A row of the changes table, its columns as the service reads them.
  struct ChangeRow {
    std::string hosts;
    bool enable = false, tls = false;
    std::optional<UtcTime> until;
    std::optional<std::string> message;
    UtcTime at;
    std::string by;
  };

  // Whether calls() keeps every call; a long run keeps none.
  enum class Keep { kCalls, kNoCalls };
  explicit FakeDatabase(Keep keep = Keep::kCalls) : keep_(keep) {}
  FakeDatabase(const FakeDatabase&) = delete;
  FakeDatabase& operator=(const FakeDatabase&) = delete;

  // Opens numbered handles; a factory for ServiceEnv or the loader.
  DatabaseFactory factory();

  // The view's rows as the handle numbered `handle` reads them.
  std::function<std::vector<ViewRow>(std::uint64_t handle)> view = [](std::uint64_t) {
    return std::vector<ViewRow>{};
  };
  // Asked before every statement: an error fails it. It may block, as a
  // database that hangs does.
  std::function<Status(const Call&)> fault;
  // Ends the view's rows early with this error, after the last.
  Status iterationError;

  // Every call made, in order: "open <string>", "query <statement>",
  // "execute <statement>", "err", "close rows", "close db".
  std::vector<std::string> calls() const;
  void forgetCalls();

 private:
  class Handle;
  class ViewRows;
  class TableRows;
  void record(std::string call);

  const Keep keep_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;          // guarded by mutex_
  std::map<std::string, ChangeRow> table_;  // guarded by mutex_
  std::atomic<std::uint64_t> handles_{0};
};

}  // namespace varnel::testing
