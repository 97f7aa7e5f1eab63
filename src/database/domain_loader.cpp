#include "database/domain_loader.h"

#include "base/contract_texts.h"

namespace varnel {

DomainLoader::DomainLoader(DomainList& list, std::string connectionString, DatabaseFactory open)
    : list_(list), connectionString_(std::move(connectionString)), open_(std::move(open)) {}

bool DomainLoader::cannotOpen(const Status& status) {
  return !status.ok() && status.message().starts_with(texts::kOpenFailed);
}

Status DomainLoader::load() const {
  auto db = open_(connectionString_);
  if (!db) return Status::wrap(std::string(texts::kOpenFailed), db.error());

  Records list = DomainList::startNew();
  auto rows = (*db)->query(kDomainQuery);
  if (!rows) return Status::wrap(std::string(texts::kQueryFailed), rows.error());

  while ((*rows)->next()) {
    Domain record;
    if (Status status = (*rows)->scan(record.name, record.tls); !status.ok()) return status;
    record.hosts = {record.name};
    record.enable = true;
    list.push_back(std::make_shared<const Domain>(std::move(record)));
  }
  if (Status status = (*rows)->err(); !status.ok()) return status;

  // The result set closes before the handle, on this and every other way out.
  rows->reset();
  db->reset();
  list_.replace(std::move(list));
  return Status();
}

}  // namespace varnel
