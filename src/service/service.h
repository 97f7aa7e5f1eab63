// The service put together: the list, its loads and timer, the document,
// the management API, the metrics and the HTTP server, every route in one
// table. The start sequence drives it; tests drive the same object with a
// fake database, disk and clock passed in.
//
// Thread-safety: construct, loadFirst(), start() and run() from one thread;
// stop() from any. The object must outlive run().
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <vector>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/management_api.h"
#include "base/bounds.h"
#include "base/file_writer.h"
#include "base/job_runner.h"
#include "base/log.h"
#include "database/database.h"
#include "database/domain_loader.h"
#include "document/document_handler.h"
#include "domains/domain_list.h"
#include "server/answer_counters.h"
#include "net/io_threads.h"
#include "server/server.h"
#include "service/metrics.h"
#include "reload/change_ends.h"
#include "reload/clock.h"
#include "reload/coalesced_reload.h"
#include "reload/reload_timer.h"
#include "reload/reload_monitor.h"
#include "reload/reloader.h"
#include "page/maintenance_page.h"
#include "status/status_page.h"

namespace varnel {

// What the service is made with. The settings a person gives are set here
// by the settings table (settings/settings.cpp); the rest are limits, whose
// defaults are written once, in base/bounds.h.
struct ServiceConfig {
  std::string connectionString;
  // With a changes table, changes last in it and reach every replica;
  // without, they last until the next load.
  std::optional<ChangeTableName> changesTable;
  // The login that writes the changes table; unset, connectionString.
  std::optional<std::string> changesConnectionString;
  // How often the table is read between loads (see base/bounds.h); 0,
  // whenever no load is asked for.
  std::chrono::milliseconds changesReadEvery = bounds::kChangesReadEvery;
  // With it, what is read (/traefik, /metrics and the status page with its
  // data) wants it or the API key; empty, reading is open. Changes always
  // want the API key.
  std::string readKey;
  // The key, the config folder and the API's limits; its log and its file
  // writer are set by the service.
  ManagementApi::Options api = {};
  // Follows every router's host rule (see bypassRuleSuffix); empty for none.
  std::string ruleSuffix;
  // The handlers run there and never block: loads run on the reloader's
  // thread (the only one a hung database holds), files and rows on threads
  // of their own.
  unsigned ioThreads = 1;
  // Memory that unfinished answers of older document versions may hold
  // (slow readers), and that unfinished requests may hold; see
  // base/bounds.h.
  std::size_t oldAnswerBudget = bounds::kOldAnswerBudget;
  std::size_t unfinishedRequestBudget = bounds::kUnfinishedRequestBudget;
  // Documents of this size or more get a kernel copy that plain
  // connections send from (none over TLS, which encrypts from memory).
  std::size_t kernelCopyFrom = bounds::kKernelCopyFromBytes;
  ServerOptions server = {};  // its log, counters and budget are set by the service
  // The maintenance page's listener, when set (host:port, as `listen`);
  // it speaks plain HTTP whatever `server` speaks.
  std::optional<std::string> pageListen;
  // The operator's page; null for the one built into the binary. Must
  // outlive the service.
  const PageTemplateSource* pageTemplate = nullptr;
};

// Everything outside the process the service reaches through.
struct ServiceEnv {
  DatabaseFactory openDatabase;
  FileWriter* disk = nullptr;
  Clock* clock = nullptr;
  // The wall clock that changes end by; unset, the system's.
  std::function<UtcTime()> wallClock;
  LogSink log;
  // Ends the process with the line, for a reload that finds the service
  // cannot work at all (see DomainLoader::cannotOpen); unset, such a reload
  // is a failed one like any other.
  std::function<void(std::string_view)> fatal;
};

class Service {
 public:
  Service(ServiceConfig config, ServiceEnv env);
  // Stops everything that runs, and waits for it.
  ~Service();

  // The load at start, before anything else runs.
  Status loadFirst();

  // Starts the reloads every `interval` and listens on `listen`.
  Status start(std::chrono::nanoseconds interval, const std::string& listen);

  // Serves on the calling thread and the I/O threads until stop().
  void run() { contexts_.run(); }
  void stop() { contexts_.stop(); }

  HttpServer& server() { return server_; }
  const ServiceConfig& config() const { return config_; }
  // Whether the API's changes are written to per-site files.
  bool writesFiles() const { return api_.writesFiles(); }
  // Starts the maintenance page's listener on `address`; an error as start()'s.
  Status startPage(const std::string& address);
  HttpServer* pageServer() { return pageServer_.get(); }
  // Stops the page's listener taking connections, for a graceful stop.
  void stopPage();
  IoThreads& contexts() { return contexts_; }
  // The threads that polls and visitors wait for, besides the I/O threads:
  // the documents' (with the status page's list) and the page's index's.
  // Each job there ends within one render; none waits for the database or
  // the disk.
  std::vector<JobRunner> workersPollsWaitFor();
  const DomainList& domains() const { return domains_; }
  const ChangeLayer& changes() const { return layer_; }
  // The work the service owes and the memory that answers of older
  // versions pin; each has a bound that no client can raise.
  struct Backlog {
    std::size_t pollsWaiting = 0;      // for a document (the status page's list, the page's index) to be made
    // Asks waiting for a load: at most the API's limit of refreshes (which
    // SIGHUP shares), and one of the timer's.
    std::size_t refreshesWaiting = 0;
    std::size_t filesOwed = 0;         // to the disk; at most maxOwedFiles
    std::size_t writesWaiting = 0;     // for the changes table; at most its maxWaitingWrites
    std::size_t oldAnswerBytes = 0;    // pinned by slow readers; at most oldAnswerBudget
    std::size_t unfinishedRequestBytes = 0;  // unfinished requests; at most unfinishedRequestBudget
  };
  Backlog backlog() const;
  // Asks for a reload now, as a refresh does (sharing its one load), and
  // logs who asked; never waits for it. Asks made while one such load
  // still waits to start are served by it, and say nothing.
  void requestReload(std::string_view asker);
  // Stops the timer's reloads, for a graceful stop.
  void stopReloadTimer();

 private:
  // Members are built in this order and destroyed in the reverse; where
  // one needs another, the other stands above it.
  ServiceConfig config_;
  ServiceEnv env_;
  // Connections let go of their pinned answers when the contexts destroy
  // them, which is last but for this.
  PinnedAnswers pinned_;
  UnfinishedRequestBudget unfinishedRequests_;
  // Before everything that posts to them: the reload monitor's timers run here.
  IoThreads contexts_;
  DomainList domains_;
  ChangeLayer layer_;
  // Wakes at the earliest end of a change; gone only after everything that changes the list.
  ChangeEnds ends_;
  DomainLoader loader_;
  ReloadMonitor reloads_;
  Reloader reloader_;
  CoalescedReload signalReloads_{reloader_};
  std::unique_ptr<ReloadTimer> reloadTimer_;
  std::atomic<bool> timerLoadWaiting_{false};  // a tick's load is asked for and not yet over
  // The per-site files are written here, one at a time: a hung disk holds
  // this thread and the answers that wait for their file, nothing else.
  boost::asio::thread_pool files_{1};
  ManagementApi api_;
  // Renders and compressions of the document: one thread of their own, so
  // that no I/O thread waits for one.
  boost::asio::thread_pool documents_{1};
  DocumentHandler document_;
  // Its list of sites is made on the documents' thread too.
  StatusPage status_;
  // The metrics keep a reference to the counters below, which are built
  // from the routes' paths: they read them only once the server runs.
  MetricsSources metrics_;
  RouteTable routes_;
  AnswerCounters answers_;
  HttpServer server_;
  // The maintenance page: a listener of its own, with the main one's limits
  // and budgets. Each version's index is made on a thread of its own, so
  // that neither an I/O thread nor the next document waits for one.
  boost::asio::thread_pool pageIndexes_{1};
  MaintenancePage page_;
  RouteTable pageRoutes_;
  std::unique_ptr<HttpServer> pageServer_;
};

}  // namespace varnel
