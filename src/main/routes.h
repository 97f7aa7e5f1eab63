// The route table: every path the service answers, in order.
#pragma once

#include "api/management_api.h"
#include "domains/domain_list.h"
#include "http/route_table.h"

namespace varnel {

// The API must outlive the table.
RouteTable buildRoutes(const DomainList& list, const ManagementApi& api);

}  // namespace varnel
