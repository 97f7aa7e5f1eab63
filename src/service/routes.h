// The route table: every path the service answers, in order.
#pragma once

#include "api/management_api.h"
#include "document/document_handler.h"
#include "http/route_table.h"
#include "service/metrics.h"
#include "service/read_access.h"
#include "status/status_page.h"

namespace varnel {

// The handlers and sources must outlive the table. Without `metrics`, the
// table has no /metrics, and without `status` no status page. With a read
// key, /traefik, /metrics and the status page want it.
RouteTable buildRoutes(const DocumentHandler& document, const ManagementApi& api,
                       const MetricsSources* metrics = nullptr, const ReadAccess& access = {},
                       const StatusPage* status = nullptr);

}  // namespace varnel
