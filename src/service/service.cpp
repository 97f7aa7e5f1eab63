#include "service/service.h"

#include <limits>

#include <boost/asio/post.hpp>

#include "base/contract_texts.h"
#include "service/routes.h"
#include "base/version.h"

namespace varnel {
namespace {

// Jobs handed to a pool of the service's own.
JobRunner runsOn(boost::asio::thread_pool& pool) {
  return [&pool](std::function<void()> job) { boost::asio::post(pool, std::move(job)); };
}

ServerOptions withServiceParts(ServerOptions options, LogSink log,
                           AnswerCounters* counters, PinnedAnswers* pinned, UnfinishedRequestBudget* unfinishedRequests) {
  options.log = std::move(log);
  options.counters = counters;
  options.pinned = pinned;
  options.unfinishedRequests = unfinishedRequests;
  return options;
}

ManagementApi::Options withLogAndWriter(ManagementApi::Options options, const ServiceConfig& config,
                                        const ServiceEnv& env, boost::asio::thread_pool& files) {
  options.log = env.log;
  options.fileWriter = runsOn(files);
  if (config.changesTable) {
    options.table = ManagementApi::Table{.table = ChangeTable(*config.changesTable),
                                         .open = env.openDatabase,
                                         .connectionString = config.changesConnectionString.value_or(config.connectionString)};
  }
  return options;
}

std::optional<ChangeTable> changeTableOf(const ServiceConfig& config) {
  if (!config.changesTable) return std::nullopt;
  return ChangeTable(*config.changesTable);
}

std::function<UtcTime()> wallClockOf(const ServiceEnv& env) {
  if (env.wallClock) return env.wallClock;
  return [] { return std::chrono::system_clock::now(); };
}

}  // namespace

Service::Service(ServiceConfig config, ServiceEnv env)
    : config_(std::move(config)),
      env_(std::move(env)),
      pinned_(config_.oldAnswerBudget, env_.log),
      unfinishedRequests_(config_.unfinishedRequestBudget, env_.log),
      contexts_(config_.ioThreads),
      layer_(domains_, config_.changesTable ? ChangeLayer::Lasting::kInTable : ChangeLayer::Lasting::kUntilNextLoad,
             wallClockOf(env_)),
      ends_(layer_, env_.log),
      loader_(layer_, config_.connectionString, env_.openDatabase, changeTableOf(config_), env_.log),
      reloads_(env_.log, [this] { return domains_.snapshot()->size(); }, contexts_.context().get_executor()),
      // Every load after the first, the timer's and the API's, goes through one reloader.
      reloader_(
          [this] {
            Status status = loader_.load();
            if (DomainLoader::cannotOpen(status) && env_.fatal) env_.fatal(status.message());
            return status;
          },
          &reloads_,
          // Between loads, the changes table alone, often: another replica's
          // change is served here within seconds, not at the next load, so
          // that a proxy polling replicas in turn does not see the site flap.
          config_.changesTable ? Reloader::Idle{[this] { (void)loader_.readChanges(bounds::kChangeWriteTime); },
                                                config_.changesReadEvery}
                               : Reloader::Idle{}),
      api_(layer_, reloader_, *env_.disk, withLogAndWriter(config_.api, config_, env_, files_)),
      document_(domains_, env_.log, config_.ruleSuffix, runsOn(documents_), config_.server.tls ? kNoKernelCopy : config_.kernelCopyFrom),
      status_(domains_, reloads_, document_, config_.api.key, version, runsOn(documents_),
              config_.changesTable ? StatusPage::ChangesLast::kInTable : StatusPage::ChangesLast::kUntilNextLoad),
      metrics_{domains_, reloads_, api_, document_, answers_, pinned_, unfinishedRequests_, layer_, loader_,
               config_.server.tls, &server_, &pageServer_},
      routes_(buildRoutes(document_, api_, &metrics_, ReadAccess{config_.readKey, config_.api.key}, &status_)),
      // Every path of the table is counted under its own name.
      answers_(routes_.paths()),
      server_(contexts_, routes_, withServiceParts(config_.server, env_.log, &answers_, &pinned_, &unfinishedRequests_)),
      page_(domains_, config_.pageTemplate, wallClockOf(env_), runsOn(pageIndexes_)) {
  layer_.onComposed([this] { ends_.poke(); });
  page_.addRoute(pageRoutes_);
}

Status Service::startPage(const std::string& address) {
  ServerOptions options = withServiceParts(config_.server, env_.log, nullptr, &pinned_, &unfinishedRequests_);
  options.tls = nullptr;  // the proxy has ended the visitor's TLS
  // A visitor's upload to a site in maintenance gets the page, not 413: the
  // page keeps no body, so any body is read and dropped as it arrives,
  // within the time a request has.
  options.bodyLimit = std::numeric_limits<std::uint64_t>::max();
  // The proxy keeps its idle connections to the page open for a while; it
  // must be the one to close them (see bounds.h).
  options.idleTimeout = bounds::kProxyIdleTime;
  pageServer_ = std::make_unique<HttpServer>(contexts_, pageRoutes_, std::move(options));
  return pageServer_->start(address);
}

void Service::stopPage() {
  if (pageServer_) pageServer_->beginShutdown();
}

Service::~Service() {
  // A write under way ends first: it applies its change and owes a file.
  api_.stopWrites();
  reloadTimer_.reset();
  contexts_.stop();
  documents_.join();
  pageIndexes_.join();
  files_.join();
  // Waiting refreshes hold connections of the contexts: they go first.
  reloader_.stop();
}

Status Service::loadFirst() {
  const auto start = std::chrono::steady_clock::now();
  Status status = loader_.load();
  if (status.ok()) reloads_.recordStartupLoad(std::chrono::steady_clock::now() - start);
  return status;
}

Status Service::start(std::chrono::nanoseconds interval, const std::string& listen) {
  metrics_.reloadInterval = interval;
  // A tick asks the reloader for a load and goes back to keeping time: a
  // tick while a load runs is served by the load right after it, and at
  // most one tick waits for a load.
  reloadTimer_ = std::make_unique<ReloadTimer>(*env_.clock, std::chrono::duration_cast<Clock::duration>(interval), [this] {
    if (timerLoadWaiting_.exchange(true)) return;
    if (!reloader_.request([this](const Status&) { timerLoadWaiting_ = false; })) timerLoadWaiting_ = false;
  });
  return server_.start(listen);
}

std::vector<JobRunner> Service::workersPollsWaitFor() {
  return {runsOn(documents_), runsOn(pageIndexes_)};
}

Service::Backlog Service::backlog() const {
  return Backlog{.pollsWaiting = document_.waiting() + status_.waiting() + page_.waiting(),
                 .refreshesWaiting = reloader_.waiting(),
                 .filesOwed = api_.filesOwed(),
                 .writesWaiting = api_.writesWaiting(),
                 .oldAnswerBytes = pinned_.olderBytes(),
                 .unfinishedRequestBytes = unfinishedRequests_.bytes()};
}

void Service::requestReload(std::string_view asker) {
  // However many come, at most one load waits for them, and it takes no
  // place that a refresh through the API could want.
  if (signalReloads_.ask() && env_.log) env_.log(Priority::kInfo, std::string(texts::kReloadAskedBy) + std::string(asker));
}

void Service::stopReloadTimer() {
  if (reloadTimer_) reloadTimer_->requestStop();
}

}  // namespace varnel
