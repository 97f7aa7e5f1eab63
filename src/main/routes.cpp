/*
 * Builds the route table from handlers that refer to the given objects without owning them. Null
 * metrics leaves out the metrics path.
 */
#include "main/routes.h"

namespace varnel {

RouteTable buildRoutes(const DocumentHandler& document, const ManagementApi& api, const MetricsSources* metrics) {
  RouteTable routes;
  routes.add(Route{.path = "/traefik", .handle = answering([&document](const Request& r) { return document.serve(r); })});
  api.addRoutes(routes);
  if (metrics) {
    routes.add(Route{.path = "/metrics", .handle = answering([metrics](const Request&) { return serveMetrics(*metrics); })});
  }
  return routes;
}

}  // namespace varnel
