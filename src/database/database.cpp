#include "database/database.h"

#include <map>
#include <mutex>

namespace varnel {
namespace {

std::mutex& registryLock() {
  static std::mutex lock;
  return lock;
}

std::map<std::string, DatabaseDriver>& registry() {
  static std::map<std::string, DatabaseDriver> drivers;
  return drivers;
}

}  // namespace

void registerDatabaseDriver(const std::string& name, DatabaseDriver driver) {
  std::lock_guard lock(registryLock());
  registry()[name] = std::move(driver);
}

Result<std::unique_ptr<Database>> openDatabase(const std::string& driverName,
                                               const std::string& connectionString) {
  DatabaseDriver driver;
  {
    std::lock_guard lock(registryLock());
    const auto found = registry().find(driverName);
    if (found == registry().end()) {
      return fail("sql: unknown driver \"" + driverName + "\" (forgotten import?)");
    }
    driver = found->second;
  }
  return driver(connectionString);
}

}  // namespace varnel
