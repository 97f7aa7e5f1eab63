// The set-up of most end-to-end tests: a test database holding the view,
// and the service binary started against it on a free loopback port.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "support/raw_http.h"
#include "support/service_process.h"
#include "support/tds_database.h"

namespace varnel::testing {

// Whether `document` routes the site `name` to the maintenance page.
inline bool routesIn(std::string_view document, const std::string& name) {
  return document.find("maintenance-router-" + name + ":\n") != std::string_view::npos;
}

class ServiceFixture : public ::testing::Test {
 protected:
  // Starts the database unless the test started it (with knobs of its
  // own), then the service with `env` added (and `workDir`, when given);
  // false when either did not come up.
  bool startService(std::map<std::string, std::string> env = {}, const std::string& workDir = "") {
    if (db_.port() == 0 && !db_.start()) return false;
    service_ = startServiceFor(db_, port_, std::move(env), workDir);
    return service_ != nullptr;
  }

  std::string document() const { return fetchDocument(port_); }
  // Whether the document served now routes `name` to maintenance.
  bool routes(const std::string& name) const { return routesIn(document(), name); }

  TdsDatabase db_;
  unsigned short port_ = freePort();
  std::unique_ptr<ServiceProcess> service_;
};

}  // namespace varnel::testing
