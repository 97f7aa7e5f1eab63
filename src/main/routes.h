// The route table: every path the service answers, in order.
#pragma once

#include "domains/domain_list.h"
#include "http/route_table.h"

namespace varnel {

RouteTable buildRoutes(const DomainList& list);

}  // namespace varnel
