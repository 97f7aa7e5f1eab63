#include "service/routes.h"

namespace varnel {

RouteTable buildRoutes(const DocumentHandler& document, const ManagementApi& api, const MetricsSources* metrics,
                       const ReadAccess& access, const StatusPage* status) {
  RouteTable routes;
  const auto readKey = readKeyCheck(access);
  // Answered at once, or later when the version is still being made.
  routes.add(Route{.path = "/traefik",
                   .admit = readKey,
                   .handle = [&document](const Request& r, Respond respond) -> Abandon {
                     return document.serve(r, std::move(respond));
                   }});
  api.addRoutes(routes);
  if (metrics) {
    routes.add(Route{.path = "/metrics", .admit = readKey, .handle = answering([metrics](const Request&) { return serveMetrics(*metrics); })});
  }
  // A person opens the page in a browser, whose prompt gives the key as a password.
  if (status) status->addRoutes(routes, readKeyCheck(access, Challenge::kBasic));
  return routes;
}

}  // namespace varnel
