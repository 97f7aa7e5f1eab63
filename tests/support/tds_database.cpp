#include "support/tds_database.h"

#include <sqlite3.h>

#include <stdexcept>
#include <string_view>
#include <thread>

#include "support/raw_http.h"

namespace varnel::testing {

TdsDatabase::TdsDatabase(const std::string& nameType, const std::string& tlsType) {
  path_ = makeTempDir() + "/view.sqlite";
  exec("CREATE TABLE domains(id INTEGER PRIMARY KEY, d_name " + nameType + ", d_tls " + tlsType + ");"
       "CREATE VIEW vw_maintenance_domains AS SELECT d_name, d_tls FROM domains ORDER BY id;");
}

TdsDatabase::~TdsDatabase() { stop(); }

void TdsDatabase::exec(const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(path_.c_str(), &db);
  // The server may hold a lock on the same file: wait up to five seconds for it instead of failing
  // at once.
  sqlite3_busy_timeout(db, 5000);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  // Copied before sqlite3_free releases it; the throw waits until the connection is closed too.
  std::string message = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error("sqlite: " + message + " in " + sql);
}

std::vector<std::vector<std::string>> TdsDatabase::rows(const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(path_.c_str(), &db);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* statement = nullptr;
  std::vector<std::vector<std::string>> out;
  int stepped = SQLITE_DONE;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
    while ((stepped = sqlite3_step(statement)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
        // The byte count keeps text with a zero byte inside whole.
        row.emplace_back(text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, i)))
                              : "NULL");
      }
      out.push_back(std::move(row));
    }
  }
  // Read before finalize and close, after which the connection's message can no longer be relied
  // on.
  const std::string message = sqlite3_errmsg(db);
  // A read that stops early (a lock it did not get) is an error, not fewer rows.
  const bool failed = statement == nullptr || stepped != SQLITE_DONE;
  sqlite3_finalize(statement);
  sqlite3_close(db);
  if (failed) throw std::runtime_error("sqlite: " + message + " in " + sql);
  return out;
}

void TdsDatabase::createChangesTable() {
  // SQLite has no NVARCHAR(MAX): 4000 stands for it.
  exec("CREATE TABLE maintenance_changes (d_name NVARCHAR(255) NOT NULL PRIMARY KEY, d_hosts NVARCHAR(4000) NOT NULL,"
       " d_enable BIT NOT NULL, d_tls BIT NOT NULL, d_until DATETIME2 NULL, d_message NVARCHAR(1000) NULL,"
       " d_changed_at DATETIME2 NOT NULL, d_changed_by NVARCHAR(255) NOT NULL)");
}

bool TdsDatabase::start(const std::vector<std::string>& knobs, unsigned short port) {
  stop();
  if (port != 0) port_ = port;
  if (port_ != 0) return serve(knobs);
  // The services under test reconnect to this port after every restart, so
  // it comes from freePort(): a port of the kernel's choosing is one it also
  // gives outgoing connections, and while the server was down one of the
  // clients of the tests running beside it took it. Another process may
  // still bind the port first; then the first start takes another.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = freePort();
    if (serve(knobs)) return true;
  }
  port_ = 0;
  return false;
}

bool TdsDatabase::serve(const std::vector<std::string>& knobs) {
  ServiceProcess::Options options;
  options.program = TDSSERVER_BINARY;
  options.args = {"--db", path_, "--listen", "127.0.0.1:" + std::to_string(port_),
                  "--user", kUser, "--password", kPassword};
  options.args.insert(options.args.end(), knobs.begin(), knobs.end());
  process_ = ServiceProcess::start(options);
  if (!process_->waitForStdout("listening on ")) return false;
  return RawConnection(port_).connected();
}

void TdsDatabase::stop() {
  process_.reset();  // kills it
}

std::string TdsDatabase::connectionString() const {
  return "server=127.0.0.1," + std::to_string(port_) + ";user id=" + kUser + ";password=\"" + kPassword +
         "\";database=demo;encrypt=disable";
}

std::unique_ptr<ServiceProcess> startServiceFor(const TdsDatabase& db, unsigned short& port,
                                                std::map<std::string, std::string> env,
                                                const std::string& workDir) {
  // emplace leaves a connection string that the caller already put in env as it is.
  env.emplace("VARNEL_CNNSTR", db.connectionString());
  // With an address from the caller, port must match it: it is polled but not changed, and there
  // is no second attempt.
  const bool portGiven = env.count("VARNEL_LISTEN") != 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!portGiven) env["VARNEL_LISTEN"] = "127.0.0.1:" + std::to_string(port);
    auto service = ServiceProcess::start({.env = env, .workDir = workDir});
    if (!service->waitForStdout("Server listening at")) return nullptr;
    // Another test's process may hold the port, and would accept in the
    // service's place: the service must still run once something accepts.
    if (waitUntilAccepting(port) && service->running()) return service;
    // Only a service that exited by itself within five seconds gets another port; one still
    // running, or ended by a signal, gives nullptr.
    if (portGiven || !service->waitForExit(std::chrono::seconds(5))) return nullptr;
    port = freePort();
  }
  return nullptr;
}

}  // namespace varnel::testing
