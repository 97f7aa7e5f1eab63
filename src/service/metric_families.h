// Every metric family that GET /metrics exposes: its name, type and help,
// written once. The renderer takes them from here, and a test holds the
// README's table of metrics to exactly these names.
#pragma once

#include <array>
#include <string_view>

namespace varnel {

// The views point at string literals, which last as long as the program. The renderer writes the
// help text without escaping it, so it must hold no newline or backslash.
struct MetricFamily {
  std::string_view name;
  std::string_view type;  // "gauge" or "counter"
  std::string_view help;
};

namespace metric {

// The value is a constant 1; the version itself travels in the "version" label.
inline constexpr MetricFamily kBuildInfo{"varnel_build_info", "gauge", "The version of the running build."};
// Two samples, state "enabled" and "disabled", counted from one snapshot, so their sum is the
// length of the list.
inline constexpr MetricFamily kSites{"varnel_sites", "gauge",
                                     "Sites in the list, by state; enabled ones are routed to maintenance."};
// Split by the label result, "ok" or "error"; add the two for the loads counted in all.
inline constexpr MetricFamily kReloads{"varnel_reloads_total", "counter",
                                       "Loads of the list from the database, by the timer or the API."};
// Unix time in seconds, or 0 when no load has succeeded yet.
inline constexpr MetricFamily kLastReloadSuccess{"varnel_last_reload_success_timestamp_seconds", "gauge",
                                                 "When the list last came whole from the database, start-up included."};
// Seconds with a fraction: a load of 250 ms reads 0.25.
inline constexpr MetricFamily kLastReloadDuration{"varnel_last_reload_duration_seconds", "gauge",
                                                  "How long the last load took, failed or not."};
// Otherwise 0; the sample is written either way.
inline constexpr MetricFamily kReloadInProgress{"varnel_reload_in_progress", "gauge", "1 while a load runs."};
// Taken from the interval given to Service::start, which sets it before the main listener starts.
inline constexpr MetricFamily kReloadInterval{"varnel_reload_interval_seconds", "gauge",
                                               "How often the timer reloads the list from the database (VARNEL_INTERVAL)."};
// The endpoint label is append, enable, disable or revert. All four are written even at 0, so a
// rate can be taken from the first scrape on.
inline constexpr MetricFamily kApiChanges{"varnel_api_changes_total", "counter",
                                          "Changes made through the management API, by endpoint."};
// The outcome label is "ok", "failed" or "queue_full", each written even at 0.
inline constexpr MetricFamily kChangeWrites{"varnel_change_writes_total", "counter",
                                            "Rows of the changes table written for a change or a revert, by outcome."};
// A gauge, since a later read of the table can apply fewer changes than the one before.
inline constexpr MetricFamily kChangesApplied{"varnel_changes_applied", "gauge",
                                              "Changes in force applied by the last read of the changes table."};
// Comes from the loader, while the applied count comes from the change layer.
inline constexpr MetricFamily kChangeRowsSkipped{"varnel_change_rows_skipped", "gauge",
                                                 "Rows of the changes table that its last read skipped: they did not decode."};
// An alert that subtracts the current time must leave out 0, which is no real time here.
inline constexpr MetricFamily kNextChangeEnd{"varnel_next_change_end_timestamp_seconds", "gauge",
                                             "When the earliest change in force ends; 0 when none has an end."};
// The labels are path and code. A pair that has not been answered yet has no sample, so a fresh
// process shows the family's header lines alone.
inline constexpr MetricFamily kHttpRequests{"varnel_http_requests_total", "counter",
                                            "Answered HTTP requests, by path and status."};
// The listener label is "main" or "page"; the second appears only once the page's server has been
// made.
inline constexpr MetricFamily kConnections{"varnel_http_connections", "gauge",
                                           "Open client connections, TLS handshakes included, by listener."};
inline constexpr MetricFamily kDocumentBytes{"varnel_document_bytes", "gauge",
                                             "The size of the last document rendered for the proxy."};
// Left out altogether when there is no expiry to tell, since a 0 would read as a certificate that
// expired in 1970.
inline constexpr MetricFamily kTlsCertificateExpiry{
    "varnel_tls_certificate_expiry_timestamp_seconds", "gauge",
    "When the TLS certificate in use expires (its notAfter); only with TLS."};
// The main listener and the page's listener share one account of these bytes, so this is their
// sum.
inline constexpr MetricFamily kOldAnswerBytes{"varnel_old_answer_bytes", "gauge",
                                              "Memory held by unfinished answers of older document versions (slow readers)."};
inline constexpr MetricFamily kSlowReadersClosed{
    "varnel_slow_readers_closed_total", "counter",
    "Connections closed because their unfinished answers of older versions held too much memory."};
// Also shared by both listeners. A handshake counts as the fixed bounds::kHandshakeBytes, not as a
// measured size.
inline constexpr MetricFamily kUnfinishedRequestBytes{
    "varnel_unfinished_request_bytes", "gauge",
    "Memory held by unfinished requests: request buffers past their first KiB, TLS handshakes, "
    "and TLS records that have not all come."};
inline constexpr MetricFamily kUnfinishedRequestsClosed{
    "varnel_unfinished_requests_closed_total", "counter",
    "Connections closed because their unfinished requests held too much memory."};

// The process as every Prometheus client library tells it, under the
// names dashboards look for.
inline constexpr MetricFamily kProcessCpu{"process_cpu_seconds_total", "counter",
                                          "Total user and system CPU time spent in seconds."};
// Left out, header lines included, when the platform gives no figure; the same holds for virtual
// memory and the descriptor limit.
inline constexpr MetricFamily kProcessResident{"process_resident_memory_bytes", "gauge",
                                               "Resident memory size in bytes."};
inline constexpr MetricFamily kProcessVirtual{"process_virtual_memory_bytes", "gauge",
                                              "Virtual memory size in bytes."};
inline constexpr MetricFamily kProcessMaxFds{"process_max_fds", "gauge",
                                             "Maximum number of open file descriptors."};
// Unix time, so the time now less this value is the uptime. Left out when the start is not known.
inline constexpr MetricFamily kProcessStart{"process_start_time_seconds", "gauge",
                                            "Start time of the process since unix epoch in seconds."};

// In the order they are exposed.
inline constexpr std::array kAll{
    &kBuildInfo,          &kSites,             &kReloads,           &kLastReloadSuccess,
    &kLastReloadDuration, &kReloadInProgress,  &kReloadInterval,    &kApiChanges,
    &kChangeWrites,       &kChangesApplied,    &kChangeRowsSkipped, &kNextChangeEnd,
    &kHttpRequests,       &kConnections,       &kDocumentBytes,     &kTlsCertificateExpiry,
    &kOldAnswerBytes,     &kSlowReadersClosed, &kUnfinishedRequestBytes,
    &kUnfinishedRequestsClosed,
    &kProcessCpu,         &kProcessResident,   &kProcessVirtual,    &kProcessMaxFds,
    &kProcessStart,
};

}  // namespace metric
}  // namespace varnel
