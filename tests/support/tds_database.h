// A test database: a SQLite file holding the view, served over TDS by our
// own test server, running as a child process on loopback.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/service_process.h"

namespace varnel::testing {

class TdsDatabase {
 public:
  // Creates the file with a table `domains(d_name <nameType>, d_tls <tlsType>)`
  // and the view vw_maintenance_domains over it.
  explicit TdsDatabase(const std::string& nameType = "NVARCHAR(200)", const std::string& tlsType = "BIT");
  ~TdsDatabase();

  // Runs SQL on the file directly (to change the rows the view shows).
  void exec(const std::string& sql);
  // Reads rows from the file directly, each value as text ("NULL" for a null).
  std::vector<std::vector<std::string>> rows(const std::string& sql);
  // Creates the changes table, vqcluster.maintenance_changes, in its shape.
  void createChangesTable();
  static constexpr const char* kChangesTable = "vqcluster.maintenance_changes";

  // Starts (or restarts) the server with extra knobs, e.g. {"--refuse-logins"}.
  // `port` 0 keeps the port of the previous start; a first start takes one
  // from freePort(), which port() then gives.
  bool start(const std::vector<std::string>& knobs = {}, unsigned short port = 0);
  void stop();

  unsigned short port() const { return port_; }
  const std::string& path() const { return path_; }
  static constexpr const char* kUser = "varnel";
  static constexpr const char* kPassword = "S3cret;p}w";

  // An ADO-style connection string that reaches the server.
  std::string connectionString() const;

 private:
  // Runs the server on port_; whether it accepts there.
  bool serve(const std::vector<std::string>& knobs);

  std::string path_;
  unsigned short port_ = 0;
  std::unique_ptr<ServiceProcess> process_;
};

// Starts the service against `db` on 127.0.0.1:`port`, with `env` added,
// and waits until it serves. When another process holds the port, tries
// again on a new one, written back to `port`. Nullptr when it did not come up.
std::unique_ptr<ServiceProcess> startServiceFor(const TdsDatabase& db, unsigned short& port,
                                                std::map<std::string, std::string> env = {},
                                                const std::string& workDir = "");

}  // namespace varnel::testing
