/*
 * Keeps site changes as rows of one SQL Server table. The table's name is bracketed into
 * statements built once in the constructor, while row values travel as parameters. write and
 * remove each open a transaction, take the time from the database's clock and then change the row,
 * so replicas stamp by one clock. read ends on a database error but sets aside rows whose values
 * do not fit, with a text saying why.
 */
#include "database/change_table.h"

#include <nlohmann/json.hpp>

#include "domains/domain_json.h"

namespace varnel {
namespace {

// 128 characters is SQL Server's limit for an identifier. Letters are ASCII only, and a digit may
// not come first.
bool isNamePart(std::string_view part) {
  if (part.empty() || part.size() > 128) return false;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(part[0])) return false;
  for (const char c : part) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// An array of strings and nothing else; any other value stops the parse.
class HostsReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Filled in the array's order; after a failed parse it may hold the strings read so far, which
  // decodeHosts then ignores.
  std::vector<std::string> hosts;
  bool null() override { return false; }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t) override { return false; }
  bool number_unsigned(number_unsigned_t) override { return false; }
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool string(string_t& value) override {
    // A bare string outside an array arrives at depth 0 and is refused.
    if (depth_ != 1) return false;
    hosts.push_back(std::move(value));
    return true;
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return false; }
  bool key(string_t&) override { return false; }
  bool end_object() override { return false; }
  // True for the outermost array alone: a nested one finds depth 1, and the false it returns stops
  // the parse.
  bool start_array(std::size_t) override { return depth_++ == 0; }
  bool end_array() override { return --depth_ == 0; }
  // Makes sax_parse return false on malformed text instead of throwing.
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override { return false; }

 private:
  int depth_ = 0;
};

// The database's clock to the millisecond, as the row keeps it.
UtcTime toMilliseconds(UtcTime time) { return std::chrono::floor<std::chrono::milliseconds>(time); }

std::string quotedName(std::string_view name) {
  std::string out;
  appendJsonString(out, name);
  return out;
}

// A closing bracket is doubled so that it cannot end the name early: a]b becomes [a]]b].
std::string bracketed(std::string_view part) {
  std::string out = "[";
  for (const char c : part) {
    out += c;
    if (c == ']') out += ']';
  }
  out += ']';
  return out;
}

}  // namespace

std::string ChangeTableName::quoted() const { return bracketed(schema) + "." + bracketed(table); }

Result<ChangeTableName> parseChangeTableName(std::string_view text) {
  // Splits at the first dot. In "a.b.c" the table part is "b.c", which isNamePart refuses for its
  // dot; an empty part on either side is refused too.
  const auto dot = text.find('.');
  if (dot == std::string_view::npos) return fail("want schema.table, got " + quotedName(text));
  const std::string_view schema = text.substr(0, dot);
  const std::string_view table = text.substr(dot + 1);
  for (const std::string_view part : {schema, table}) {
    if (!isNamePart(part)) {
      return fail(quotedName(part) +
                  " is not a name of letters, digits and _ that starts with a letter or _ (want schema.table)");
    }
  }
  return ChangeTableName{std::string(schema), std::string(table)};
}

// An empty list gives "[]", which decodeHosts reads back as no hosts; a null column would make
// read skip the row.
std::string encodeHosts(const std::vector<std::string>& hosts) {
  std::string out = "[";
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (i > 0) out += ',';
    appendJsonString(out, hosts[i]);
  }
  out += ']';
  return out;
}

std::optional<std::vector<std::string>> decodeHosts(std::string_view text) {
  HostsReader reader;
  // Strict, so text after the closing bracket fails the parse as well.
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json,
                                 /*strict=*/true)) {
    return std::nullopt;
  }
  return std::move(reader.hosts);
}

ChangeTable::ChangeTable(ChangeTableName name) : name_(std::move(name)) {
  const std::string table = name_.quoted();
  // read fetches these columns by position, 1 to 8, so a change in their order must be made there
  // too.
  select_ = "SELECT d_name, d_hosts, d_enable, d_tls, d_until, d_message, d_changed_at, d_changed_by FROM " + table +
            " ORDER BY d_changed_at, d_name";
  update_ = "UPDATE " + table +
            " SET d_hosts = ?, d_enable = ?, d_tls = ?, d_until = ?, d_message = ?, d_changed_at = ?,"
            " d_changed_by = ? WHERE d_name = ?";
  // Names the columns in the order UPDATE sets them, with d_name last, because upsert binds one
  // array to both statements.
  insert_ = "INSERT INTO " + table +
            " (d_hosts, d_enable, d_tls, d_until, d_message, d_changed_at, d_changed_by, d_name)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
  delete_ = "DELETE FROM " + table + " WHERE d_name = ?";
}

Result<ChangeTable::Rows> ChangeTable::read(Database& db) const {
  auto rows = db.query(select_, {});
  if (!rows) return unexpected(rows.error());
  Rows out;
  ResultSet& set = **rows;
  while (set.next()) {
    // A column that cannot be read at all breaks the read; a value that
    // does not fit skips its row.
    auto name = set.text(1);
    auto hosts = set.text(2);
    auto enable = set.flag(3);
    auto tls = set.flag(4);
    auto until = set.time(5);
    auto message = set.text(6);
    auto at = set.time(7);
    auto by = set.text(8);
    // A Result that holds a value has an ok Status as its error, so all eight can be checked
    // alike; the first failure in column order is returned.
    for (const Status* failed : {&name.error(), &hosts.error(), &enable.error(), &tls.error(), &until.error(),
                                 &message.error(), &at.error(), &by.error()}) {
      if (!failed->ok()) return unexpected(*failed);
    }
    // After the loop above, one `*` takes off the Result and leaves an optional, which is empty
    // for a null column.
    if (!*name) {
      out.skipped.emplace_back("a row whose d_name is null");
      continue;
    }
    // Made before the name is moved into the change below, as the skip messages need it.
    const std::string shown = quotedName(**name);
    std::optional<std::vector<std::string>> decodedHosts;
    // A null d_hosts leaves decodedHosts empty and is reported like malformed JSON.
    if (*hosts) decodedHosts = decodeHosts(**hosts);
    if (!decodedHosts) {
      out.skipped.push_back(shown + ": d_hosts is not a JSON array of strings");
      continue;
    }
    // d_until and d_message are not tested: null is allowed there and stays an empty optional in
    // the note.
    if (!*enable || !*tls || !*at || !*by) {
      out.skipped.push_back(shown + ": d_enable, d_tls, d_changed_at and d_changed_by may not be null");
      continue;
    }
    SiteChange change{.name = std::move(**name),
                      .hosts = std::move(*decodedHosts),
                      .enable = **enable,
                      .tls = **tls,
                      .note = {.by = std::move(**by), .at = **at, .until = *until, .message = std::move(*message)}};
    out.changes.push_back(std::move(change));
  }
  // The loop also ends when fetching fails; without this check a broken read would pass for a
  // shorter table.
  if (Status status = set.err(); !status.ok()) return unexpected(status);
  return out;
}

Result<UtcTime> ChangeTable::databaseNow(Database& db) const {
  auto rows = db.query("SELECT SYSUTCDATETIME()", {});
  if (!rows) return unexpected(rows.error());
  if (!(*rows)->next()) {
    // No row may mean a failed fetch, so the result set's own error goes before the general text.
    if (Status status = (*rows)->err(); !status.ok()) return unexpected(status);
    return fail("the database did not tell its time");
  }
  auto now = (*rows)->time(1);
  if (!now) return unexpected(now.error());
  if (!*now) return fail("the database did not tell its time");
  // Cut to what formatSqlDateTime writes, so that the time write returns equals the one stored in
  // the row.
  return toMilliseconds(**now);
}

// Runs inside the transaction that write opened, and leaves commit or rollback to it.
Status ChangeTable::upsert(Database& db, const SiteChange& change, UtcTime at) const {
  const SqlValue until = change.note.until ? SqlValue(formatSqlDateTime(*change.note.until)) : SqlValue();
  const SqlValue message = change.note.message ? SqlValue(*change.note.message) : SqlValue();
  // In the order of both statements' marks: the row's values, then its name.
  const SqlValue params[] = {encodeHosts(change.hosts), change.enable, change.tls,    until,
                             message,                   formatSqlDateTime(at), change.note.by, change.name};
  auto updated = db.execute(update_, params);
  if (!updated) return updated.error();
  // The count is of rows matched by name, so 0 means there is no such row yet and the INSERT
  // follows.
  if (*updated > 0) return Status();
  auto inserted = db.execute(insert_, params);
  if (!inserted) return inserted.error();
  return Status();
}

Result<UtcTime> ChangeTable::write(Database& db, const SiteChange& change) const {
  Status last;
  // Twice at most: another replica may insert the same name between this
  // one's UPDATE and INSERT; then the second try finds its row.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (Status status = db.begin(); !status.ok()) return unexpected(status);
    // Read anew on each attempt, so the stamp belongs to the transaction that commits.
    auto at = databaseNow(db);
    if (!at) return unexpected(at.error());
    last = upsert(db, change, *at);
    if (last.ok()) {
      // A failed commit is returned at once, without a second try.
      if (Status committed = db.commit(); !committed.ok()) return unexpected(committed);
      return *at;
    }
    (void)db.rollback();
    // Only a row that another replica inserted meanwhile is worth a second try.
    if (last.message().find("SQLSTATE 23000") == std::string::npos) break;
  }
  // Holds the last attempt's error. SQLSTATE 23000 stands for any integrity constraint violation,
  // so a refusal other than a duplicate name is also tried twice before it ends here.
  return unexpected(last);
}

Result<ChangeTable::Removed> ChangeTable::remove(Database& db, std::string_view name) const {
  if (Status status = db.begin(); !status.ok()) return unexpected(status);
  auto at = databaseNow(db);
  if (!at) return unexpected(at.error());
  const SqlValue params[] = {std::string(name)};
  auto deleted = db.execute(delete_, params);
  if (!deleted) return unexpected(deleted.error());
  if (Status committed = db.commit(); !committed.ok()) return unexpected(committed);
  // A name without a row is no error: the count is 0, the flag false, and the time is still
  // returned.
  return Removed{*at, *deleted > 0};
}

}  // namespace varnel
