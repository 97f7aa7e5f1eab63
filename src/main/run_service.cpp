#include "main/run_service.h"

#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/contract_texts.h"
#include "base/log.h"
#include "base/file_writer.h"
#include "base/platform.h"
#include "base/version.h"
#include "database/odbc_database.h"
#include "domains/domain.h"
#include "tls/tls_allocator.h"
#include "settings/command_line.h"
#include "service/service.h"
#include "settings/settings.h"
#include "process/certificate_expiry.h"
#include "process/file_reloads.h"
#include "process/reload_signal.h"
#include "process/service_manager.h"
#include "process/shutdown.h"
#include "page/page_template.h"

namespace varnel {
namespace {

// Banner lines go out whole and at once: stdout is often a pipe.
void printLine(const std::string& line) { platform::writeStandard(platform::StandardStream::kOutput, line + "\n"); }

// Encryption that checks no certificate guards against a listener but not
// against a host that poses as the server, and nothing else would tell.
void warnOfUncheckedCertificates(const ServiceConfig& config) {
  const auto warn = [](std::string_view setting, const std::string& connectionString) {
    if (!leavesServerCertificateUnchecked(connectionString)) return;
    logLine(Priority::kWarning, std::string(texts::kUncheckedCertificate) + std::string(setting) +
                                    std::string(texts::kUncheckedCertificateEnd));
  };
  warn("VARNEL_CNNSTR", config.connectionString);
  if (config.changesTable && config.changesConnectionString) {
    warn("VARNEL_CHANGES_CNNSTR", *config.changesConnectionString);
  }
}

// The reloads of files that a source reads (the TLS pair, the page
// template), each told in the source's own lines.
template <class Source>
FileReloads::Files reloadsOf(Source& source, const LogSink& log, std::string_view reloaded, std::string_view failed,
                             std::string_view stays) {
  return {.reload = [&source] { return source.reload(); },
          .reloadIfChanged = [&source] { return source.reloadIfChanged(); },
          .tell = [log, reloaded, failed, stays](const Status& outcome) {
            if (outcome.ok()) log(Priority::kInfo, reloaded);
            else log(Priority::kError, std::string(failed) + outcome.message() + std::string(stays));
          },
          .looked = {}};
}

}  // namespace

int runService(const std::vector<std::string>& arguments) {
  installTlsAllocator();  // before anything asks OpenSSL for memory
  printLine(bannerLine("version ", version));

  const std::vector<std::string> args(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end());
  const CommandLine commandLine = parseCommandLine(args);
  const std::string programName = arguments.empty() ? "varnel" : arguments.front();
  if (commandLine.outcome == CommandLine::Outcome::kVersion) return 0;
  if (commandLine.outcome != CommandLine::Outcome::kParsed) {
    std::string text;
    if (commandLine.outcome == CommandLine::Outcome::kError) text = commandLine.errorLine + "\n";
    text += usageText(programName);
    platform::writeStandard(platform::StandardStream::kError, text);
    return commandLine.outcome == CommandLine::Outcome::kHelp ? 0 : 2;
  }

  ResolvedSettings settings = resolveSettings(commandLine.key, platform::lookupEnv);
  for (const auto& line : settings.banner) printLine(line);
  for (const auto& line : settings.warnings) logLine(Priority::kWarning, line);
  warnOfUncheckedCertificates(settings.config);
  // Before the first load, which puts the maintenance site first.
  if (settings.maintenanceHost && !settings.invalid) setMaintenanceHost(*settings.maintenanceHost);

  platform::exitOnStopSignals();
  platform::ignoreBrokenPipes();
  platform::raiseOpenFileLimit();

  const LogSink log = logLine;
  // TLS files that do not load are told after the first load, as the
  // other settings are.
  std::optional<TlsContextSource> tls;
  if (!settings.tls.certificate.empty() && !settings.invalid) {
    auto made = makeTlsContext(settings.tls);
    if (made) {
      tls.emplace(settings.tls, std::move(*made));
    } else {
      settings.invalid = std::string(texts::kInvalidTls) + made.error().message();
    }
  }

  std::unique_ptr<PageTemplateSource> pageTemplate;
  if (!settings.pageTemplate.empty() && !settings.invalid) {
    auto loaded = PageTemplateSource::load(settings.pageTemplate);
    if (loaded) {
      pageTemplate = std::move(*loaded);
    } else {
      settings.invalid = std::string(texts::kInvalidPageTemplate) + loaded.error().message();
    }
  }

  DiskFileWriter disk;
  SteadyClock clock;
  ServiceConfig config = std::move(settings.config);
  const IoThreadCount threads = ioThreadsFor(platform::readCpuLimits());
  config.ioThreads = threads.threads;
  if (tls) config.server.tls = &*tls;
  config.pageTemplate = pageTemplate.get();
  Service service(std::move(config), ServiceEnv{.openDatabase = openSqlServer,
                                                .disk = &disk,
                                                .clock = &clock,
                                                .wallClock = {},  // the system's
                                                .log = log,
                                                .fatal = [](std::string_view line) { fatal(line); }});
  if (Status status = service.loadFirst(); !status.ok()) {
    // A handle that cannot be made has a fatal line of its own.
    fatal(DomainLoader::cannotOpen(status) ? status.message() : std::string(texts::kFatal) + status.message());
  }
  // A setting that is not valid is told only now, after the first load.
  if (settings.invalid) fatal(*settings.invalid);

  const Status listening = service.start(settings.interval, settings.listen);
  // Printed once the socket listens, so that whoever waits for the line can
  // connect at once; printed all the same when binding fails, before the reason.
  printLine(bannerLine(std::string(texts::kListening), settings.listen));
  if (!listening.ok()) fatal(std::string(texts::kErrorStartingServer) + listening.message());
  if (const auto& page = service.config().pageListen) {
    const Status pageListening = service.startPage(*page);
    printLine(bannerLine(std::string(texts::kPageListening), *page));
    if (!pageListening.ok()) fatal(std::string(texts::kErrorStartingServer) + pageListening.message());
  }
  logLine(Priority::kInfo, std::string(texts::kIoThreads) + threads.why);
  // Said once: with the folder left out, no change says it again.
  if (!service.writesFiles()) {
    logLine(Priority::kInfo, std::string(texts::kNoConfigFolder) + service.config().api.configDir + std::string(texts::kNoConfigFolderEnd));
  }

  ServiceManagerLink manager(service.contexts(), platform::watchdogPeriod(), platform::notifyServiceManager,
                             service.workersPollsWaitFor());
  const Shutdown shutdown(service.contexts(), service.server(), [&service, &manager] {
    manager.stopping();
    service.stopReloadTimer();
    service.stopPage();
  });
  std::optional<FileReloads> tlsReloads;
  CertificateExpiryWarnings expiryWarnings;  // at start, then on the reloads' thread alone
  if (tls) {
    const auto checkExpiry = [&tls, &expiryWarnings, log] {
      const auto line = expiryWarnings.check(tls->certificateExpiry(), std::chrono::system_clock::now());
      if (line) log(line->priority, line->text);
    };
    checkExpiry();
    FileReloads::Files files =
        reloadsOf(*tls, log, texts::kTlsReloaded, texts::kTlsReloadFailed, "; the pair in use stays");
    files.looked = checkExpiry;
    tlsReloads.emplace(std::move(files), settings.interval);
  }
  std::optional<FileReloads> pageReloads;
  if (pageTemplate) {
    pageReloads.emplace(reloadsOf(*pageTemplate, log, texts::kPageTemplateReloaded, texts::kPageTemplateReloadFailed,
                                  "; the page in use stays"),
                        settings.interval);
  }
  const ReloadSignal hangup(service.contexts(), [&service, &tlsReloads, &pageReloads] {
    service.requestReload("SIGHUP");
    if (tlsReloads) tlsReloads->request();
    if (pageReloads) pageReloads->request();
  });
  manager.ready();
  service.run();

  // Stopped by a signal. A load or a handler still blocked on the database
  // is abandoned: it holds nothing that needs saving.
  flushLog();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace varnel
