// The status page: what a person on call sees of the service in a browser,
// and where one with the API key switches a site.
//
//   /status             the page (its script and style are files of their own,
//   /status/status.js   so that the Content-Security-Policy allows no inline
//   /status/status.css  code at all); built into the binary, with its icon
//   /status/icon.svg
//   /status/sites       the list as JSON (see site_list_json.h), made once per
//                       version off the I/O threads and sent compressed
//   /status/state       the load, the versions, the uptime and where changes
//                       last, as JSON
//
// The page writes every name and host as text, never as markup, and keeps
// the key in its own memory only; every change goes through the API, which
// checks the key again. The failure text of the last load may name
// servers: /status/state gives it only to a request bearing the API key.
//
// Thread-safety: every member may run on any thread at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "document/document_handler.h"
#include "domains/domain_list.h"
#include "http/route_table.h"
#include "reload/reload_monitor.h"

namespace varnel {

class StatusPage {
 public:
  // Everything passed in must outlive the page; so must the runner's jobs.
  // `document` is the proxy's, whose entity tag is the list's version.
  // `changesLast` says where changes last: in the changes table, or until the next load.
  enum class ChangesLast { kUntilNextLoad, kInTable };
  StatusPage(const DomainList& list, const ReloadMonitor& reloads, const DocumentHandler& document,
             std::string apiKey, std::string version, DocumentHandler::Background background,
             ChangesLast changesLast = ChangesLast::kUntilNextLoad);

  // The six routes, each admitted by `admit` (the read key's check; may be empty).
  void addRoutes(RouteTable& routes, const std::function<std::optional<Response>(const Request&)>& admit) const;

  // The answer of /status/state.
  Response state(const Request& request) const;

  // Lists rendered so far, and requests waiting for one, for the metrics.
  std::uint64_t renders() const { return sites_.renders(); }
  std::size_t waiting() const { return sites_.waiting(); }

 private:
  const DomainList& list_;
  const ReloadMonitor& reloads_;
  const DocumentHandler& document_;
  const std::string apiKey_;
  const std::string version_;
  const ChangesLast changesLast_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  DocumentHandler sites_;
};

}  // namespace varnel
