// GET /metrics: the service's state in Prometheus's text format (0.0.4),
// with no site names in it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "api/management_api.h"
#include "database/domain_loader.h"
#include "domains/change_layer.h"
#include "document/document_handler.h"
#include "domains/domain_list.h"
#include "server/answer_counters.h"
#include "server/server.h"
#include "http/message.h"
#include "limits/pinned_answers.h"
#include "limits/unfinished_request_budget.h"
#include "reload/reload_monitor.h"
#include "tls/tls_context.h"

namespace varnel {

// What the metrics are read from; everything must outlive the route.
struct MetricsSources {
  const DomainList& list;
  const ReloadMonitor& reloads;
  const ManagementApi& api;
  const DocumentHandler& document;
  const AnswerCounters& answers;
  const PinnedAnswers& pinned;
  const UnfinishedRequestBudget& unfinishedRequests;
  const ChangeLayer& changes;
  const DomainLoader& loader;
  const TlsContextSource* tls = nullptr;  // without TLS, none
  const HttpServer* server = nullptr;
  const std::unique_ptr<HttpServer>* pageServer = nullptr;  // null until the page's listener starts
  // Set before the server starts, and not changed after.
  std::chrono::nanoseconds reloadInterval{};
};

std::string renderMetrics(const MetricsSources& sources);

// The answer to a scrape. Thread-safe.
Response serveMetrics(const MetricsSources& sources);

}  // namespace varnel
