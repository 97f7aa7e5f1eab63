// The changes table: one row per site name, the site as the last change
// left it. Every load of every replica reads it; a change writes its row
// and commits before it is applied, so that the database's commit order
// decides between replicas.
//
//   d_name NVARCHAR(255) PRIMARY KEY, d_hosts NVARCHAR(MAX) (a JSON array
//   of strings), d_enable BIT, d_tls BIT, d_until DATETIME2 NULL (UTC),
//   d_message NVARCHAR(1000) NULL, d_changed_at DATETIME2 (UTC, the
//   database's clock), d_changed_by NVARCHAR(255)
//
// Every value goes in as a bound parameter; the table's name is checked
// (letters, digits and "_") and bracket-quoted. The statements are those
// every SQL Server-compatible engine runs: an UPDATE, then an INSERT when
// it touched no row, in one transaction.
//
// Thread-safety: the object is immutable; each call uses the handle it is
// given, which belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "base/utc_time.h"
#include "database/database.h"
#include "domains/site_change.h"

namespace varnel {

struct ChangeTableName {
  std::string schema;
  std::string table;
  // "[schema].[table]", each "]" doubled as SQL Server's QUOTENAME does, so
  // that even a name that did not come through parseChangeTableName (a test
  // builds its own) cannot end its bracket and go on as SQL.
  std::string quoted() const;
};

// "schema.table", each part letters, digits and "_", starting with a letter
// or "_". The error is the reason, for the fatal line.
Result<ChangeTableName> parseChangeTableName(std::string_view text);

// The JSON array of strings that d_hosts holds, and back; nullopt when the
// text is not one.
std::string encodeHosts(const std::vector<std::string>& hosts);
std::optional<std::vector<std::string>> decodeHosts(std::string_view text);

class ChangeTable {
 public:
  explicit ChangeTable(ChangeTableName name);

  const ChangeTableName& name() const { return name_; }

  struct Rows {
    std::vector<SiteChange> changes;  // in the table's order: the time of the change, then the name
    // Rows that did not decode (a hand-edited d_hosts, a null where none
    // may be), each with its reason; they are skipped.
    std::vector<std::string> skipped;
  };
  // Reads every row. A failed read, or one that breaks off, is an error.
  Result<Rows> read(Database& db) const;

  // Writes the change's row (its note's `at` is ignored) and commits: the
  // time of the change, by the database's clock.
  Result<UtcTime> write(Database& db, const SiteChange& change) const;

  struct Removed {
    UtcTime at;        // by the database's clock
    bool hadRow = false;
  };
  // Deletes the name's row and commits.
  Result<Removed> remove(Database& db, std::string_view name) const;

 private:
  Result<UtcTime> databaseNow(Database& db) const;
  Status upsert(Database& db, const SiteChange& change, UtcTime at) const;

  ChangeTableName name_;
  std::string select_, update_, insert_, delete_;
};

}  // namespace varnel
