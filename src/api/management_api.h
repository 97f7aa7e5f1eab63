// The keyed management API: reload on demand, and add, enable or disable a
// site in the list. Every change is written to the site's file in the
// config folder.
//
// Thread-safety: every handler may run on any thread, at the same time as
// the others; each change and its file write are one step under the list's
// exclusive lock.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/status.h"
#include "domains/domain_list.h"
#include "http/route_table.h"

namespace varnel {

class ManagementApi {
 public:
  // Asks for a database load and returns at once; the callback gets the
  // load's result later, from any thread.
  using RequestReload = std::function<void(std::function<void(const Status&)> done)>;

  // `key` empty refuses every request. `configDir` is where the per-site
  // files go; it is never created.
  ManagementApi(DomainList& list, std::string key, RequestReload reload, std::string configDir = "./config/");

  // The key check, made before the body is read: the refusal, or nullopt.
  std::optional<Response> checkKey(const Request& request) const;

  // Answers through `respond` once the load that serves it has run: no
  // thread waits for the database meanwhile.
  void refresh(std::function<void(Response)> respond) const;
  Response append(const Request& request) const;
  Response enable(const Request& request) const { return setEnabled(request, true); }
  Response disable(const Request& request) const { return setEnabled(request, false); }

  // The four routes, keyed; changes run off the I/O threads.
  void addRoutes(RouteTable& routes) const;

  // The path of a site's file: the folder, the name and ".json".
  std::string filePath(const std::string& name) const { return configDir_ + name + ".json"; }

 private:
  Response setEnabled(const Request& request, bool enable) const;
  // Writes the record's file; a failure (no folder, say) is dropped.
  void writeFile(const Domain& record) const;

  DomainList& list_;
  std::string key_;
  RequestReload reload_;
  std::string configDir_;
};

// Compares without an early exit, so that the time taken tells nothing
// about where the texts differ or how long the secret is.
bool constantTimeEquals(std::string_view given, std::string_view secret);

}  // namespace varnel
