#include "main/service.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "api/management_api.h"
#include "base/duration.h"
#include "base/log.h"
#include "base/platform.h"
#include "database/domain_loader.h"
#include "database/odbc_database.h"
#include "domains/domain_list.h"
#include "http/server.h"
#include "main/command_line.h"
#include "main/metrics.h"
#include "main/routes.h"
#include "main/settings.h"
#include "main/shutdown.h"
#include "refresh/refresh_task.h"
#include "refresh/reloader.h"

namespace varnel {
namespace {

// Banner lines go out whole and at once: stdout is often a pipe.
void printLine(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

unsigned ioThreadCount() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

}  // namespace

int runService(int argc, char** argv) {
  printLine(bannerLine("version ", version));

  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const CommandLine commandLine = parseCommandLine(args);
  const std::string programName = argc > 0 ? argv[0] : "varnel";
  if (commandLine.outcome != CommandLine::Outcome::kParsed) {
    std::string text;
    if (commandLine.outcome == CommandLine::Outcome::kError) text = commandLine.errorLine + "\n";
    text += usageText(programName);
    std::fputs(text.c_str(), stderr);
    return commandLine.outcome == CommandLine::Outcome::kHelp ? 0 : 2;
  }

  const Settings settings = resolveSettings(commandLine.key, platform::lookupEnv);
  for (const auto& line : bannerLines(settings)) printLine(line);

  platform::exitOnStopSignals();
  platform::ignoreBrokenPipes();
  platform::raiseOpenFileLimit();
  registerSqlServerDriver();
  DomainList domains;
  const DomainLoader loader(domains, settings.connectionString);
  const auto firstLoadStart = std::chrono::steady_clock::now();
  if (Status status = loader.load(); !status.ok()) fatal("fatal: " + status.message());
  const auto firstLoadTook = std::chrono::steady_clock::now() - firstLoadStart;

  const auto interval = parseDuration(settings.interval);
  if (!interval) fatal("invalid interval: " + interval.error().message());
  if (interval->count() <= 0) {
    fatal("invalid interval: the interval must be positive, got " +
          quoteDurationText(settings.interval));
  }

  const auto log = [](std::string_view line) { logLine(line); };
  ReloadMonitor reloads(log, [&domains] { return domains.snapshot()->size(); });
  reloads.recordStartupLoad(firstLoadTook);

  SteadyClock clock;
  // Every later load, the timer's and the API's, goes through one reloader.
  Reloader reloader([&loader] { return loader.load(); }, &reloads);
  RefreshTask refresh(clock, *interval, [&reloader] { (void)reloader.loadAndWait(); });

  const ManagementApi api(
      domains, settings.key, [&reloader](auto done) { reloader.request(std::move(done)); }, "./config/", log);
  const DocumentHandler document(domains);
  AnswerCounters answers({"/traefik", "/api/refresh", "/api/append", "/api/enable", "/api/disable", "/metrics"});
  const MetricsSources metrics{domains, reloads, api, document, answers};
  const RouteTable routes = buildRoutes(document, api, &metrics);

  IoContexts contexts(ioThreadCount());
  // Blocking handlers: the API's changes, which write files. Loads never run
  // here: the reloader's thread is the only one a hung database can hold.
  boost::asio::thread_pool workers(4);
  ServerOptions options;
  options.log = log;
  options.counters = &answers;
  HttpServer server(contexts, routes, workers.get_executor(), options);
  const Status listening = server.start(settings.listen);
  // Printed once the socket listens, so that whoever waits for the line can
  // connect at once; printed all the same when binding fails, before the reason.
  printLine(bannerLine("Server listening at ", settings.listen));
  if (!listening.ok()) fatal("Error starting server: " + listening.message());

  const Shutdown shutdown(contexts, server, [&refresh] { refresh.requestStop(); });
  contexts.run();

  // Stopped by a signal. A load or a handler still blocked on the database
  // is abandoned: it holds nothing that needs saving.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace varnel
