#include "main/routes.h"

#include "http/document_handler.h"

namespace varnel {

RouteTable buildRoutes(const DomainList& list) {
  RouteTable routes;
  routes.add(Route{"/traefik", {}, [&list](const Request&) { return serveDocument(list); }, false});
  return routes;
}

}  // namespace varnel
