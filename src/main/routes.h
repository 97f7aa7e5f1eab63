// The route table: every path the service answers, in order.
#pragma once

#include "api/management_api.h"
#include "document/document_handler.h"
#include "http/route_table.h"

namespace varnel {

// The handlers must outlive the table.
RouteTable buildRoutes(const DocumentHandler& document, const ManagementApi& api);

}  // namespace varnel
