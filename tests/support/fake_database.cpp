/*
 * Plays the database through handles that share one FakeDatabase. The factory numbers the handles;
 * a handle picks its answer from the statement's text and returns a result set holding its own
 * copy of the rows. Writes gather in the handle's pending map and reach the shared table at
 * commit, so other handles do not see them earlier. The mutex guards the table and the call log,
 * and since it is not recursive, calls must be recorded before a method takes the lock itself.
 */
#include "support/fake_database.h"

#include <chrono>
#include <memory>
#include <utility>
#include <variant>

namespace varnel::testing {
namespace {

// The parameter's text carries no zone, so "Z" is added to make it a UTC time the parser can read.
// A value that is not text, such as a null, gives nullopt, and so does text that does not parse.
std::optional<UtcTime> timeOf(const SqlValue& value) {
  const auto* text = std::get_if<std::string>(&value);
  if (!text) return std::nullopt;
  auto parsed = parseRfc3339(*text + "Z");
  return parsed ? std::optional<UtcTime>(*parsed) : std::nullopt;
}

std::optional<std::string> textOf(const SqlValue& value) {
  const auto* text = std::get_if<std::string>(&value);
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

}  // namespace

class FakeDatabase::ViewRows : public ResultSet {
 public:
  ViewRows(FakeDatabase& db, std::vector<ViewRow> rows) : db_(db), rows_(std::move(rows)) {}
  ~ViewRows() override { db_.record("close rows"); }
  // The index starts at the largest size_t, and the first increment wraps it to 0, the first row.
  // With no rows 0 < 0 is false at once. scan may be called only after next has returned true.
  bool next() override { return ++row_ < rows_.size(); }
  Status scan(std::string& name, bool& tls) override {
    // The scripted error comes before the check of the text. On either failure the caller's name
    // and tls are left untouched.
    const ViewRow& row = rows_[row_];
    if (!row.scanError.ok()) return row.scanError;
    if (row.tls != "1" && row.tls != "0") {
      return Status::error("sql: Scan error on column index 1, name \"d_tls\": parsing \"" + row.tls +
                           "\": invalid syntax");
    }
    name = row.name;
    tls = row.tls == "1";
    return Status();
  }
  Status err() override {
    // Recorded so that a test can see whether the caller asked for the error after the last row.
    db_.record("err");
    return db_.iterationError;
  }

 private:
  FakeDatabase& db_;
  const std::vector<ViewRow> rows_;
  std::size_t row_ = static_cast<std::size_t>(-1);
};

// The changes table's rows, or the clock's one row (a time and nothing else).
class FakeDatabase::TableRows : public ResultSet {
 public:
  explicit TableRows(std::vector<std::pair<std::string, ChangeRow>> rows, bool clock = false)
      : rows_(std::move(rows)), clock_(clock) {}
  bool next() override { return ++row_ < rows_.size(); }
  Status scan(std::string&, bool&) override { return Status::error("not the view"); }
  Status err() override { return Status(); }
  // Columns count from 1: name, hosts, enable, tls, until, message, at, by. Asking for a column
  // through the getter of another type gives an error, so a changed column order in the reader
  // shows up. Only until and message can come back as null.
  Result<std::optional<std::string>> text(unsigned column) override {
    switch (column) {
      case 1: return std::optional<std::string>(row().first);
      case 2: return std::optional<std::string>(row().second.hosts);
      case 6: return row().second.message;
      case 8: return std::optional<std::string>(row().second.by);
      default: return fail("not a text column");
    }
  }
  Result<std::optional<bool>> flag(unsigned column) override {
    switch (column) {
      case 3: return std::optional<bool>(row().second.enable);
      case 4: return std::optional<bool>(row().second.tls);
      default: return fail("not a flag column");
    }
  }
  Result<std::optional<UtcTime>> time(unsigned column) override {
    // The clock's single row gives its time for whatever column number is asked.
    if (clock_ || column == 7) return std::optional<UtcTime>(row().second.at);
    if (column == 5) return row().second.until;
    return fail("not a time column");
  }

 private:
  const std::pair<std::string, ChangeRow>& row() const { return rows_[row_]; }
  const std::vector<std::pair<std::string, ChangeRow>> rows_;
  const bool clock_;
  std::size_t row_ = static_cast<std::size_t>(-1);
};

// One open connection. It holds a reference to the FakeDatabase and writes to its log even when
// destroyed, so the FakeDatabase must outlive it.
class FakeDatabase::Handle : public Database {
 public:
  Handle(FakeDatabase& db, std::uint64_t number) : db_(db), number_(number) {}
  ~Handle() override { db_.record("close db"); }

  Result<std::unique_ptr<ResultSet>> query(std::string_view statement) override {
    db_.record("query " + std::string(statement));
    if (Status status = faultOf(Does::kReadView, statement); !status.ok()) return unexpected(status);
    return std::make_unique<ViewRows>(db_, db_.view(number_));
  }

  Result<std::unique_ptr<ResultSet>> query(std::string_view statement, std::span<const SqlValue>) override {
    // Handed over before anything is recorded, so the call is logged once, by the other overload.
    if (statement.empty()) return query(statement);
    db_.record("query " + std::string(statement));
    // Matched as exact text; a clock query spelled differently would be answered with the table's
    // rows.
    if (statement == "SELECT SYSUTCDATETIME()") {
      ChangeRow now;
      now.at = std::chrono::system_clock::now();
      return std::make_unique<TableRows>(std::vector<std::pair<std::string, ChangeRow>>{{"", now}}, /*clock=*/true);
    }
    if (Status status = faultOf(Does::kReadTable, statement); !status.ok()) return unexpected(status);
    std::vector<std::pair<std::string, ChangeRow>> rows;
    // Taken only after the fault has been asked: a fault that blocks then holds up this handle and
    // not the others. Only committed rows are copied.
    std::lock_guard lock(db_.mutex_);
    for (const auto& [name, row] : db_.table_) rows.emplace_back(name, row);
    return std::make_unique<TableRows>(std::move(rows));
  }

  // The three statements of the changes table: UPDATE and INSERT take the
  // row's values and then its name; DELETE its name alone.
  Result<std::int64_t> execute(std::string_view statement, std::span<const SqlValue> params) override {
    db_.record("execute " + std::string(statement));
    if (Status status = faultOf(Does::kWrite, statement); !status.ok()) return unexpected(status);
    std::lock_guard lock(db_.mutex_);
    const std::string name = std::get<std::string>(params.back());
    const auto existing = pending_.find(name);
    // This handle's uncommitted writes count first: a name deleted in the same transaction is
    // absent even if the table still has it, and one just inserted exists.
    const bool exists = existing != pending_.end() ? existing->second.has_value() : db_.table_.contains(name);
    if (statement.starts_with("DELETE")) {
      pending_[name] = std::nullopt;
      return std::int64_t{exists ? 1 : 0};
    }
    // The return value is the number of rows affected. An UPDATE of an unknown name gives 0 and
    // stores nothing; an INSERT of that name then gives 1.
    if (statement.starts_with("UPDATE") && !exists) return std::int64_t{0};
    // The values sit at positions 0 to 6, with the name behind them. std::get throws when a
    // parameter has another type, while a null is accepted for until and message.
    pending_[name] = ChangeRow{.hosts = std::get<std::string>(params[0]),
                               .enable = std::get<bool>(params[1]),
                               .tls = std::get<bool>(params[2]),
                               .until = timeOf(params[3]),
                               .message = textOf(params[4]),
                               .at = timeOf(params[5]).value_or(UtcTime()),
                               .by = std::get<std::string>(params[6])};
    return std::int64_t{1};
  }

  Status begin() override { return Status(); }
  Status commit() override {
    // Held for the whole loop, so another handle sees either none or all of this commit's rows.
    std::lock_guard lock(db_.mutex_);
    for (auto& [name, row] : pending_) {
      if (row) {
        db_.table_[name] = std::move(*row);
      } else {
        db_.table_.erase(name);
      }
    }
    pending_.clear();
    return Status();
  }
  // Needs no lock, because the pending map belongs to this handle and the shared table is not
  // touched.
  Status rollback() override {
    pending_.clear();
    return Status();
  }

 private:
  Status faultOf(Does does, std::string_view statement) const {
    return db_.fault ? db_.fault(Call{number_, does, statement}) : Status();
  }

  FakeDatabase& db_;
  const std::uint64_t number_;
  std::map<std::string, std::optional<ChangeRow>> pending_;  // until the commit; nullopt: deleted
};

DatabaseFactory FakeDatabase::factory() {
  // The lambda captures this, so the factory must not be used after the FakeDatabase is gone.
  return [this](const std::string& connectionString) -> Result<std::unique_ptr<Database>> {
    record("open " + connectionString);
    // The atomic increment gives each handle its own number, from 1, even when several threads
    // open at once.
    return std::make_unique<Handle>(*this, ++handles_);
  };
}

void FakeDatabase::record(std::string call) {
  // The mode is const, so it can be read before locking.
  if (keep_ == Keep::kNoCalls) return;
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> FakeDatabase::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeDatabase::forgetCalls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

}  // namespace varnel::testing
