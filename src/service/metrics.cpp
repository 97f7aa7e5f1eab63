#include "service/metrics.h"

#include <chrono>
#include <cstdio>

#include "base/version.h"

namespace varnel {
namespace {

// A label value in the format's quoting: backslash, quote and newline escaped.
std::string labelValue(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

class Exposition {
 public:
  void family(const char* name, const char* type, const char* help) {
    text_ += "# HELP ";
    text_ += name;
    text_ += ' ';
    text_ += help;
    text_ += "\n# TYPE ";
    text_ += name;
    text_ += ' ';
    text_ += type;
    text_ += '\n';
  }
  void sample(const char* name, std::string_view labels, double value) {
    char number[64];
    std::snprintf(number, sizeof number, "%.17g", value);
    sample(name, labels, std::string_view(number));
  }
  void sample(const char* name, std::string_view labels, std::uint64_t value) {
    sample(name, labels, std::string_view(std::to_string(value)));
  }
  void sample(const char* name, std::string_view labels, std::string_view value) {
    text_ += name;
    if (!labels.empty()) {
      text_ += '{';
      text_ += labels;
      text_ += '}';
    }
    text_ += ' ';
    text_ += value;
    text_ += '\n';
  }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

std::string renderMetrics(const MetricsSources& sources) {
  Exposition out;
  out.family("varnel_build_info", "gauge", "The version of the running build.");
  out.sample("varnel_build_info", "version=\"" + labelValue(version) + "\"", std::uint64_t{1});

  std::uint64_t enabled = 0;
  std::uint64_t disabled = 0;
  // Held for the loop: a reload may put another list in place meanwhile.
  const Snapshot sites = sources.list.snapshot();
  for (const auto& record : *sites) ++(record->enable ? enabled : disabled);
  out.family("varnel_sites", "gauge", "Sites in the list, by state; enabled ones are routed to maintenance.");
  out.sample("varnel_sites", "state=\"enabled\"", enabled);
  out.sample("varnel_sites", "state=\"disabled\"", disabled);

  const ReloadMonitor::Stats reloads = sources.reloads.stats();
  out.family("varnel_reloads_total", "counter", "Loads of the list from the database, by the timer or the API.");
  out.sample("varnel_reloads_total", "result=\"ok\"", reloads.succeeded);
  out.sample("varnel_reloads_total", "result=\"error\"", reloads.failed);
  out.family("varnel_last_reload_success_timestamp_seconds", "gauge",
             "When the list last came whole from the database, start-up included.");
  out.sample("varnel_last_reload_success_timestamp_seconds", "",
             reloads.lastSuccess ? seconds(reloads.lastSuccess->time_since_epoch()) : 0.0);
  out.family("varnel_last_reload_duration_seconds", "gauge", "How long the last load took, failed or not.");
  out.sample("varnel_last_reload_duration_seconds", "", seconds(reloads.lastDuration));
  out.family("varnel_reload_in_progress", "gauge", "1 while a load runs.");
  out.sample("varnel_reload_in_progress", "", std::uint64_t{reloads.inProgress ? 1u : 0u});

  out.family("varnel_api_changes_total", "counter", "Changes made through the management API, by endpoint.");
  out.sample("varnel_api_changes_total", "endpoint=\"append\"", sources.api.changes(ManagementApi::Change::kAppend));
  out.sample("varnel_api_changes_total", "endpoint=\"enable\"", sources.api.changes(ManagementApi::Change::kEnable));
  out.sample("varnel_api_changes_total", "endpoint=\"disable\"", sources.api.changes(ManagementApi::Change::kDisable));
  out.sample("varnel_api_changes_total", "endpoint=\"revert\"", sources.api.changes(ManagementApi::Change::kRevert));

  out.family("varnel_change_writes_total", "counter",
             "Rows of the changes table written for a change or a revert, by outcome.");
  out.sample("varnel_change_writes_total", "outcome=\"ok\"", sources.api.written(ManagementApi::Written::kOk));
  out.sample("varnel_change_writes_total", "outcome=\"failed\"", sources.api.written(ManagementApi::Written::kFailed));
  out.sample("varnel_change_writes_total", "outcome=\"queue_full\"",
             sources.api.written(ManagementApi::Written::kQueueFull));
  out.family("varnel_changes_applied", "gauge", "Changes in force applied by the last load.");
  out.sample("varnel_changes_applied", "", std::uint64_t{sources.changes.appliedAtLastLoad()});
  out.family("varnel_change_rows_skipped", "gauge", "Rows of the changes table that the last load skipped: they did not decode.");
  out.sample("varnel_change_rows_skipped", "", std::uint64_t{sources.loader.skippedAtLastLoad()});
  out.family("varnel_next_change_end_timestamp_seconds", "gauge",
             "When the earliest change in force ends; 0 when none has an end.");
  const auto nextEnd = sources.changes.nextEnd();
  out.sample("varnel_next_change_end_timestamp_seconds", "", nextEnd ? seconds(nextEnd->time_since_epoch()) : 0.0);

  out.family("varnel_http_requests_total", "counter", "Answered HTTP requests, by path and status.");
  const auto& paths = sources.answers.paths();
  const auto& statuses = AnswerCounters::statuses();
  for (std::size_t p = 0; p < paths.size(); ++p) {
    for (std::size_t s = 0; s < statuses.size(); ++s) {
      const std::uint64_t count = sources.answers.total(p, s);
      if (count == 0) continue;
      out.sample("varnel_http_requests_total", "path=\"" + labelValue(paths[p]) + "\",code=\"" + statuses[s] + "\"",
                 count);
    }
  }

  out.family("varnel_document_bytes", "gauge", "The size of the last document rendered for the proxy.");
  out.sample("varnel_document_bytes", "", std::uint64_t{sources.document.lastRenderedBytes()});

  out.family("varnel_old_answer_bytes", "gauge",
             "Memory held by unfinished answers of older document versions (slow readers).");
  out.sample("varnel_old_answer_bytes", "", std::uint64_t{sources.pinned.olderBytes()});
  out.family("varnel_slow_readers_closed_total", "counter",
             "Connections closed because their unfinished answers of older versions held too much memory.");
  out.sample("varnel_slow_readers_closed_total", "", sources.pinned.closed());
  out.family("varnel_unfinished_request_bytes", "gauge",
             "Memory held by unfinished requests: request buffers past their first KiB, TLS handshakes, "
             "and TLS records that have not all come.");
  out.sample("varnel_unfinished_request_bytes", "", std::uint64_t{sources.unfinishedRequests.bytes()});
  out.family("varnel_unfinished_requests_closed_total", "counter",
             "Connections closed because their unfinished requests held too much memory.");
  out.sample("varnel_unfinished_requests_closed_total", "", sources.unfinishedRequests.closed());
  return out.take();
}

Response serveMetrics(const MetricsSources& sources) {
  Response response;
  response.headers.emplace_back("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  response.body = renderMetrics(sources);
  return response;
}

}  // namespace varnel
