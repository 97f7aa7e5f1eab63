/*
 * Writes one scrape from top to bottom into a single string: each block reads its source, writes
 * the family's header lines, then its samples. The sources are read one after another, so figures
 * from different blocks may be a moment apart. The order of the blocks is kept by hand to that of
 * metric::kAll, and a new family needs a place in both. A family whose source is absent is skipped
 * with its header.
 */
#include "service/metrics.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/platform.h"
#include "base/version.h"
#include "service/metric_families.h"

namespace varnel {
namespace {

// A label value in the format's quoting: backslash, quote and newline escaped.
std::string labelValue(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // The backslash goes in first and the character itself follows below, so a"b becomes a\"b.
    if (c == '\\' || c == '"') out += '\\';
    // A raw newline would end the sample's line early, so it is replaced by a backslash and an n,
    // and the character itself is skipped.
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// Gathers the text of the answer. It checks nothing: the caller calls family() once, before that
// family's samples, and passes labels already quoted and escaped.
class Exposition {
 public:
  void family(const MetricFamily& family) {
    text_ += "# HELP ";
    text_ += family.name;
    text_ += ' ';
    text_ += family.help;
    text_ += "\n# TYPE ";
    text_ += family.name;
    text_ += ' ';
    text_ += family.type;
    text_ += '\n';
  }
  void sample(const MetricFamily& family, std::string_view labels, double value) {
    char number[64];
    // Seventeen significant digits bring any double back exactly, at the price of 0.1 showing as
    // 0.10000000000000001. The longest result has 24 characters, well within the buffer.
    std::snprintf(number, sizeof number, "%.17g", value);
    sample(family, labels, std::string_view(number));
  }
  // Whole numbers stay apart from doubles, which are exact only up to 2^53. Callers spell out
  // std::uint64_t because a plain int would fit this overload and the double one equally well and
  // not compile.
  void sample(const MetricFamily& family, std::string_view labels, std::uint64_t value) {
    sample(family, labels, std::string_view(std::to_string(value)));
  }
  void sample(const MetricFamily& family, std::string_view labels, std::string_view value) {
    text_ += family.name;
    // Without labels the braces are left out too, giving "name value".
    if (!labels.empty()) {
      text_ += '{';
      text_ += labels;
      text_ += '}';
    }
    text_ += ' ';
    text_ += value;
    text_ += '\n';
  }
  // Moves the text out, so it is called once, at the end.
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// Keeps the fraction: 1,500 ms becomes 1.5.
double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

std::string renderMetrics(const MetricsSources& sources) {
  Exposition out;
  out.family(metric::kBuildInfo);
  out.sample(metric::kBuildInfo, "version=\"" + labelValue(version) + "\"", std::uint64_t{1});

  std::uint64_t enabled = 0;
  std::uint64_t disabled = 0;
  // Held for the loop: a reload may put another list in place meanwhile.
  const Snapshot sites = sources.list.snapshot();
  // The conditional picks one of the two counters and ++ acts on that one: five records with two
  // enabled give 2 and 3.
  for (const auto& record : *sites) ++(record->enable ? enabled : disabled);
  out.family(metric::kSites);
  out.sample(metric::kSites, "state=\"enabled\"", enabled);
  out.sample(metric::kSites, "state=\"disabled\"", disabled);

  // Read once, so that the reload figures below come from the same reading.
  const ReloadMonitor::Stats reloads = sources.reloads.stats();
  out.family(metric::kReloads);
  out.sample(metric::kReloads, "result=\"ok\"", reloads.succeeded);
  out.sample(metric::kReloads, "result=\"error\"", reloads.failed);
  out.family(metric::kLastReloadSuccess);
  out.sample(metric::kLastReloadSuccess, "",
             reloads.lastSuccess ? seconds(reloads.lastSuccess->time_since_epoch()) : 0.0);
  out.family(metric::kLastReloadDuration);
  out.sample(metric::kLastReloadDuration, "", seconds(reloads.lastDuration));
  out.family(metric::kReloadInProgress);
  out.sample(metric::kReloadInProgress, "", std::uint64_t{reloads.inProgress ? 1u : 0u});
  out.family(metric::kReloadInterval);
  out.sample(metric::kReloadInterval, "", seconds(sources.reloadInterval));

  out.family(metric::kApiChanges);
  out.sample(metric::kApiChanges, "endpoint=\"append\"", sources.api.changes(ManagementApi::Change::kAppend));
  out.sample(metric::kApiChanges, "endpoint=\"enable\"", sources.api.changes(ManagementApi::Change::kEnable));
  out.sample(metric::kApiChanges, "endpoint=\"disable\"", sources.api.changes(ManagementApi::Change::kDisable));
  out.sample(metric::kApiChanges, "endpoint=\"revert\"", sources.api.changes(ManagementApi::Change::kRevert));

  out.family(metric::kChangeWrites);
  out.sample(metric::kChangeWrites, "outcome=\"ok\"", sources.api.written(ManagementApi::Written::kOk));
  out.sample(metric::kChangeWrites, "outcome=\"failed\"", sources.api.written(ManagementApi::Written::kFailed));
  out.sample(metric::kChangeWrites, "outcome=\"queue_full\"",
             sources.api.written(ManagementApi::Written::kQueueFull));
  out.family(metric::kChangesApplied);
  out.sample(metric::kChangesApplied, "", std::uint64_t{sources.changes.appliedAtLastLoad()});
  out.family(metric::kChangeRowsSkipped);
  out.sample(metric::kChangeRowsSkipped, "", std::uint64_t{sources.loader.skippedAtLastLoad()});
  out.family(metric::kNextChangeEnd);
  const auto nextEnd = sources.changes.nextEnd();
  // No end in sight is written as 0, so the series is there on each scrape.
  out.sample(metric::kNextChangeEnd, "", nextEnd ? seconds(nextEnd->time_since_epoch()) : 0.0);

  out.family(metric::kHttpRequests);
  const auto& paths = sources.answers.paths();
  const auto& statuses = AnswerCounters::statuses();
  for (std::size_t p = 0; p < paths.size(); ++p) {
    for (std::size_t s = 0; s < statuses.size(); ++s) {
      // total() takes positions in the paths and statuses lists, so p and s must index those same
      // lists.
      const std::uint64_t count = sources.answers.total(p, s);
      // Leaves out pairs not seen yet: 10 paths and 8 statuses would otherwise make 80 lines on
      // each scrape.
      if (count == 0) continue;
      out.sample(metric::kHttpRequests, "path=\"" + labelValue(paths[p]) + "\",code=\"" + statuses[s] + "\"",
                 count);
    }
  }

  if (sources.server) {
    out.family(metric::kConnections);
    const auto count = [](const HttpServer& server) {
      // The count is signed, and a passing -1 cast straight to unsigned would show as
      // 18446744073709551615, so it is held at 0 or above first.
      return static_cast<std::uint64_t>(std::max<std::int64_t>(server.openConnections(), 0));
    };
    out.sample(metric::kConnections, "listener=\"main\"", count(*sources.server));
    // Two checks: whether a place for the page's server was given at all, and whether startPage
    // has put a server in it.
    if (sources.pageServer && *sources.pageServer) {
      out.sample(metric::kConnections, "listener=\"page\"", count(**sources.pageServer));
    }
  }

  out.family(metric::kDocumentBytes);
  out.sample(metric::kDocumentBytes, "", std::uint64_t{sources.document.lastRenderedBytes()});

  // Empty both without a TLS source and when the source has no expiry to give; either way the
  // family is left out.
  if (const auto expiry = sources.tls ? sources.tls->certificateExpiry() : std::nullopt) {
    out.family(metric::kTlsCertificateExpiry);
    out.sample(metric::kTlsCertificateExpiry, "", seconds(expiry->time_since_epoch()));
  }

  out.family(metric::kOldAnswerBytes);
  out.sample(metric::kOldAnswerBytes, "", std::uint64_t{sources.pinned.olderBytes()});
  out.family(metric::kSlowReadersClosed);
  out.sample(metric::kSlowReadersClosed, "", sources.pinned.closed());
  out.family(metric::kUnfinishedRequestBytes);
  out.sample(metric::kUnfinishedRequestBytes, "", std::uint64_t{sources.unfinishedRequests.bytes()});
  out.family(metric::kUnfinishedRequestsClosed);
  out.sample(metric::kUnfinishedRequestsClosed, "", sources.unfinishedRequests.closed());

  const platform::ProcessUsage usage = platform::processUsage();
  out.family(metric::kProcessCpu);
  out.sample(metric::kProcessCpu, "", usage.cpuSeconds);
  // The header is written only once there is a value, so a figure the platform lacks leaves no
  // empty family behind.
  const auto bytes = [&out](const MetricFamily& family, std::optional<std::uint64_t> value) {
    if (!value) return;
    out.family(family);
    out.sample(family, "", *value);
  };
  bytes(metric::kProcessResident, usage.residentBytes);
  bytes(metric::kProcessVirtual, usage.virtualBytes);
  bytes(metric::kProcessMaxFds, usage.maxOpenFiles);
  if (usage.started) {
    out.family(metric::kProcessStart);
    out.sample(metric::kProcessStart, "", seconds(usage.started->time_since_epoch()));
  }
  return out.take();
}

// Renders afresh on each call into a local string and keeps nothing between scrapes. The version
// in the Content-Type is that of the text format, not of this service.
Response serveMetrics(const MetricsSources& sources) {
  Response response;
  response.headers.emplace_back("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  response.body = renderMetrics(sources);
  return response;
}

}  // namespace varnel
