#include "main/routes.h"

#include "document/document_handler.h"

namespace varnel {

RouteTable buildRoutes(const DomainList& list, const ManagementApi& api) {
  RouteTable routes;
  routes.add(Route{"/traefik", {}, [&list](const Request&) { return serveDocument(list); }, false});
  api.addRoutes(routes);
  return routes;
}

}  // namespace varnel
