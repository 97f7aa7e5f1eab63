#include "database/database.h"

namespace varnel {
namespace {

Unexpected unsupported() { return fail("this database handle cannot do that"); }

}  // namespace

// What the view's statement alone needs is all a handle must do; the rest
// fails unless the handle can.
Result<std::optional<std::string>> ResultSet::text(unsigned) { return unsupported(); }
Result<std::optional<bool>> ResultSet::flag(unsigned) { return unsupported(); }
Result<std::optional<UtcTime>> ResultSet::time(unsigned) { return unsupported(); }

Result<std::unique_ptr<ResultSet>> Database::query(std::string_view, std::span<const SqlValue>) {
  return unsupported();
}
Result<std::int64_t> Database::execute(std::string_view, std::span<const SqlValue>) { return unsupported(); }
Status Database::begin() { return unsupported().error; }
Status Database::commit() { return unsupported().error; }
Status Database::rollback() { return unsupported().error; }
void Database::limitEachStatement(std::chrono::seconds) {}

}  // namespace varnel
