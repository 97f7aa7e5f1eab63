/*
 * Reads the sites from the database into a new list and puts it in place of the current one only
 * after every row has been read. A failed query, scan or iteration returns its error before that,
 * leaving the current list in use.
 */
#include "store/config_loader.h"

#include "base/log.h"
#include "store/database.h"

namespace varnel {

ConfigLoader::ConfigLoader(DomainList& list, std::string connectionString, std::string driverName)
    : list_(list), connectionString_(std::move(connectionString)), driverName_(std::move(driverName)) {}

Status ConfigLoader::loadConfigFromDB() const {
  auto db = openDatabase(driverName_, connectionString_);
  if (!db) fatal("Errore nell'apertura della connessione: " + db.error().message());

  Records list = DomainList::startNew();
  auto rows = (*db)->query(query);
  if (!rows) return Status::wrap("errore nella query: ", rows.error());

  while ((*rows)->next()) {
    domain record;
    if (Status status = (*rows)->scan(record.Name, record.Tls); !status.isOk()) return status;
    record.Hosts = {record.Name};
    record.Enable = true;
    list.push_back(std::make_shared<const domain>(std::move(record)));
  }
  // The loop also ends when fetching a row fails; without this check a partial list would replace
  // the full one.
  if (Status status = (*rows)->err(); !status.isOk()) return status;

  // The result set closes before the handle, on this and every other way out.
  rows->reset();
  db->reset();
  list_.replace(std::move(list));
  return Status::ok();
}

}  // namespace varnel
