#include "main/routes.h"

namespace varnel {

RouteTable buildRoutes(const DocumentHandler& document, const ManagementApi& api) {
  RouteTable routes;
  routes.add(Route{.path = "/traefik", .handle = [&document](const Request& r) { return document.serve(r); }});
  api.addRoutes(routes);
  return routes;
}

}  // namespace varnel
