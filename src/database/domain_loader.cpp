#include "database/domain_loader.h"

#include "base/contract_texts.h"

namespace varnel {

DomainLoader::DomainLoader(ChangeLayer& layer, std::string connectionString, DatabaseFactory open,
                           std::optional<ChangeTable> table, LogSink log)
    : layer_(layer),
      connectionString_(std::move(connectionString)),
      open_(std::move(open)),
      table_(std::move(table)),
      log_(std::move(log)) {}

bool DomainLoader::cannotOpen(const Status& status) {
  return status.code() == Status::Code::kUnavailable;
}

Status DomainLoader::load() const {
  auto db = open_(connectionString_);
  if (!db) return Status::wrap(texts::kOpenFailed, db.error(), Status::Code::kUnavailable);

  Records list = DomainList::startNew();
  // Taken before the table is read: this replica's changes committed
  // after it stay on top of what the load reads.
  const ChangeLayer::Mark mark = layer_.mark();
  {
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
  }  // the result set closes before the next statement, and before the handle

  ChangeTable::Rows changes;
  if (table_) {
    auto read = table_->read(**db);
    if (!read) return Status::wrap(std::string(texts::kChangesReadFailed), read.error());
    changes = std::move(*read);
  }
  db->reset();

  tellSkipped(changes);
  layer_.loaded(std::move(list), std::move(changes.changes), mark);
  return Status();
}

Status DomainLoader::readChanges(std::chrono::seconds limit) {
  if (!table_) return Status();
  if (!changesHandle_) {
    auto db = open_(connectionString_);
    if (!db) return Status::wrap(texts::kOpenFailed, db.error(), Status::Code::kUnavailable);
    changesHandle_ = std::move(*db);
    changesHandle_->limitEachStatement(limit);
  }
  const ChangeLayer::Mark mark = layer_.mark();
  auto read = table_->read(*changesHandle_);
  if (!read) {
    // The next read connects again: the connection may be what failed.
    changesHandle_.reset();
    return Status::wrap(std::string(texts::kChangesReadFailed), read.error());
  }
  if (layer_.changesRead(std::move(read->changes), mark)) tellSkipped(*read);
  return Status();
}

void DomainLoader::tellSkipped(const ChangeTable::Rows& changes) const {
  skipped_.store(changes.skipped.size(), std::memory_order_relaxed);
  if (!changes.skipped.empty() && log_) {
    if (const auto count = skippedLines_.count(changes.skipped.size())) {
      log_(Priority::kInfo, std::string(texts::kChangeRowsSkipped) + std::to_string(*count) + " since the last line; the first: " +
           changes.skipped.front());
    }
  }
}

}  // namespace varnel
