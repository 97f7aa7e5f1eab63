/*
 * Answers the management endpoints that refresh the site list and append, enable, disable or
 * revert one site. A change is decoded and checked on the calling thread, then takes one of two
 * paths. With a changes table it is posted to a worker, which writes or removes the row first and
 * touches the change layer after that succeeds; without a table the layer is changed at once. Both
 * paths end by writing the site's file, in the order of stamps taken as the changes were made, and
 * answer when that write reports back. Handlers return a call that abandons the wait, or an empty
 * one when nothing is left to withdraw.
 */
#include "api/management_api.h"

#include <algorithm>

#include "api/query_string.h"
#include "base/contract_texts.h"
#include "base/text.h"
#include "base/utf8.h"

namespace varnel {
namespace {

// Also the answer for a site that was not found and for a file that could not be written; the log
// line is what tells these cases apart.
const Response kOk{};

Response badRequest() { return plainTextError(400, texts::kApiBadRequest); }

// A name becomes part of a file path: it must not leave the folder or cut the path short.
bool isPlainName(const std::string& name) {
  // The explicit length of 3 keeps the NUL in the set; without it the literal would end after the
  // backslash. An empty name passes here.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

// A NUL would cut the host short where the proxy reads its rule.
bool hostsHoldNoNul(const std::vector<std::string>& hosts) {
  return std::none_of(hosts.begin(), hosts.end(),
                      [](const std::string& host) { return host.find('\0') != std::string::npos; });
}

// The same word names the endpoint in the log and forms its path in addRoutes, so changing one
// here changes both.
std::string_view endpointOf(ManagementApi::Change change) {
  switch (change) {
    case ManagementApi::Change::kAppend:
      return "append";
    case ManagementApi::Change::kEnable:
      return "enable";
    case ManagementApi::Change::kRevert:
      return "revert";
    case ManagementApi::Change::kDisable:
      break;
  }
  return "disable";
}

// What a change needs of its body beyond decoding: a name that can name a
// file, and for an append, hosts the proxy can read.
bool isAcceptable(ManagementApi::Change change, const Domain& site) {
  // The name is checked for all changes, the hosts for an append alone, since the others never use
  // the hosts of the body. An empty name is thus refused for an append but goes on to the lookup
  // for the rest.
  if (!isPlainName(site.name)) return false;
  if (change != ManagementApi::Change::kAppend) return true;
  return !site.name.empty() && !site.hosts.empty() && hostsHoldNoNul(site.hosts);
}

std::string changedOutcome(const Status& written) {
  return written.ok() ? std::string(texts::kOutcomeOk) : std::string(texts::kOutcomeFileNotWritten) + written.message();
}

// The change's end and message as the body gives them, or the refusal's reason.
Result<std::optional<UtcTime>> checkedUntil(const ChangeRequest& request, UtcTime now) {
  // No end given is a success holding an empty optional, distinct from the error of a bad one. An
  // end equal to now counts as passed.
  if (!request.until) return std::optional<UtcTime>();
  auto until = parseRfc3339(*request.until);
  if (!until) return unexpected(Status::error(std::string(texts::kBadUntil) + until.error().message()));
  if (*until <= now) {
    return fail(std::string(texts::kBadUntil) + *request.until + " has passed (it is " + formatRfc3339(now) + ")");
  }
  return std::optional<UtcTime>(*until);
}

}  // namespace

// files_ is built from options_, not from the moved-from parameter, so options_ must be declared
// before files_ in the class.
ManagementApi::ManagementApi(ChangeLayer& layer, Reloader& reloader, FileWriter& disk, Options options)
    : layer_(layer),
      reloader_(reloader),
      options_(std::move(options)),
      files_(disk, options_.configDir, options_.fileWriter, options_.maxOwedFiles) {
  // writes_ exists exactly when options_.table is set; change relies on this when it tests the one
  // and dereferences the other.
  if (options_.table) writes_ = std::make_unique<SerialWorker>(options_.maxWaitingWrites);
}

// Queued jobs hold this, so the worker is stopped before any member goes. If stopWrites was called
// earlier, the worker is stopped a second time here.
ManagementApi::~ManagementApi() { stopWrites(); }

void ManagementApi::stopWrites() {
  if (writes_) writes_->stop();
}

// Gives a line such as: api: enable "shop" from PEER: OUTCOME. A null name leaves the quoted part
// out, as for a refresh or a body that did not decode.
void ManagementApi::logOutcome(Priority priority, std::string_view endpoint, const std::string* name, std::string_view peer,
                               std::string_view outcome) const {
  if (!options_.log) return;
  std::string line = "api: ";
  line += endpoint;
  if (name) {
    // In JSON's quoting, so that no name can end the line or forge another.
    line += ' ';
    appendJsonString(line, *name);
  }
  line += " from ";
  line += peer;
  line += ": ";
  line += outcome;
  options_.log(priority, line);
}

// Nullopt admits the request. A missing query value or token is compared as empty text.
std::optional<Response> ManagementApi::checkKey(const Request& request) const {
  const std::string given = firstQueryValue(request.rawQuery, "key").value_or("");
  const std::string_view bearer = bearerToken(request.authorization).value_or("");
  // Both are compared, whichever holds the key, so that the time tells nothing.
  const bool byQuery = constantTimeEquals(given, options_.key);
  const bool byHeader = constantTimeEquals(bearer, options_.key);
  // An empty configured key would equal a missing one, so it refuses every request instead of
  // admitting those without a key.
  if (options_.key.empty() || !(byQuery || byHeader)) return plainTextError(400, texts::kNoKey);
  return std::nullopt;
}

Abandon ManagementApi::refresh(const Request& request, Respond respond) const {
  // respond is copied into the callback, not moved, because it is still needed below when no
  // ticket is given.
  const auto ticket = reloader_.request(
      [this, peer = request.peer, respond](const Status& status) {
        logOutcome(Priority::kInfo, "refresh", nullptr, peer, status.ok() ? texts::kOutcomeOk : texts::kOutcomeFailed);
        respond(status.ok() ? kOk : plainTextError(500, status.message()));
      },
      options_.maxWaitingRefreshes);
  if (!ticket) {
    logOutcome(Priority::kWarning, "refresh", nullptr, request.peer, texts::kOutcomeTooManyRefreshes);
    respond(plainTextError(503, texts::kTooManyRefreshes));
    return {};
  }
  return [this, ticket = *ticket] { reloader_.withdraw(ticket); };
}

// Works out the full new state of a site without storing it. Enable and disable take hosts and TLS
// from the existing site and ignore the body's, and give nullopt for an unknown site. An append
// with tls false to a site that has tls true replaces hosts and enable but stays true. Reverts do
// not come through here.
std::optional<SiteChange> ManagementApi::decide(const Asked& asked, const Domain* existing) const {
  const Domain& site = asked.request.site;
  SiteChange made;
  made.name = site.name;
  if (asked.change == Change::kAppend) {
    made.hosts = site.hosts;
    made.enable = site.enable;
    // An existing site keeps its TLS flag.
    made.tls = existing ? existing->tls : site.tls;
  } else {
    if (!existing) return std::nullopt;
    made.hosts = existing->hosts;
    made.enable = asked.change == Change::kEnable;
    made.tls = existing->tls;
  }
  // With a table this time is provisional: writeThenApply replaces it with the one the write
  // returns.
  made.note = ChangeNote{.by = options_.replica, .at = layer_.now(), .until = asked.until, .message = asked.request.message};
  return made;
}

// Call this once the change stands in the layer: a failed file write is logged, yet the client
// still gets success. The callback copies what it needs from asked, which may be gone when the
// write reports.
Abandon ManagementApi::answerWhenFiled(const Asked& asked, Respond respond, const Domain& record,
                                       SiteFiles::Ticket ticket) const {
  return files_.write(record, ticket,
                      [this, endpoint = asked.endpoint, name = record.name, peer = asked.peer,
                       respond = std::move(respond)](const Status& written) {
                        logOutcome(Priority::kInfo, endpoint, &name, peer, changedOutcome(written));
                        respond(kOk);
                      });
}

// Runs on the worker. The row comes first, so a failed write answers 503 with the layer and the
// file as they were.
void ManagementApi::writeThenApply(const Asked& asked, const Respond& respond) const {
  const std::string& name = asked.request.site.name;
  const std::optional<Domain> existing = layer_.find(name);
  std::optional<SiteChange> made = decide(asked, existing ? &*existing : nullptr);
  if (!made) {
    logOutcome(Priority::kInfo, asked.endpoint, &name, asked.peer, texts::kOutcomeNotFound);
    return respond(kOk);
  }
  const Table& table = *options_.table;
  // Starts as a failure and is overwritten by either branch, so the single check below covers both
  // a failed open and a failed write.
  Result<UtcTime> at = fail("no database handle");
  if (auto db = table.open(table.connectionString)) {
    (*db)->limitEachStatement(table.writeLimit);
    at = table.table.write(**db, *made);
  } else {
    at = unexpected(db.error());
  }
  if (!at) {
    countWrite(Written::kFailed);
    logOutcome(Priority::kWarning, asked.endpoint, &name, asked.peer, std::string(texts::kOutcomeNotWritten) + at.error().message());
    return respond(plainTextError(503, std::string(texts::kChangeNotWritten) + at.error().message()));
  }
  countWrite(Written::kOk);
  made->note.at = *at;
  // Copied before made is moved into the layer, as the file is written from it afterwards.
  const Domain record{made->name, made->hosts, made->enable, made->tls};
  layer_.apply(std::move(*made));
  counted(asked.change);
  // Changes run one at a time on this thread: stamps follow their order.
  (void)answerWhenFiled(asked, respond, record, files_.stamp(name));
}

// Runs on the worker with the time the table's removal gave, or on the request's thread with
// nullopt when there is no table.
void ManagementApi::revertThenAnswer(const Asked& asked, const Respond& respond, std::optional<UtcTime> at) const {
  const std::string& name = asked.request.site.name;
  const bool had = layer_.revert(name, at);
  if (!had) {
    logOutcome(Priority::kInfo, asked.endpoint, &name, asked.peer, texts::kOutcomeNotFound);
    return respond(kOk);
  }
  counted(Change::kRevert);
  // The site's file tells its state after the revert, when the view has it.
  const std::optional<Domain> now = layer_.find(name);
  // The site existed through the change alone, so no state is left to write to a file.
  if (!now) {
    logOutcome(Priority::kInfo, asked.endpoint, &name, asked.peer, texts::kOutcomeOk);
    return respond(kOk);
  }
  (void)answerWhenFiled(asked, respond, Domain{now->name, now->hosts, now->enable, now->tls}, files_.stamp(name));
}

// Refusals are answered here at once, before anything is posted or changed.
Abandon ManagementApi::change(Change change, const Request& request, Respond respond) const {
  const std::string_view endpoint = endpointOf(change);
  auto decoded = decodeChangeRequest(request.body);
  if (!decoded) {
    logOutcome(Priority::kInfo, endpoint, nullptr, request.peer, texts::kOutcomeNotASite);
    respond(plainTextError(400, decoded.error().message()));
    return {};
  }
  // A copy, because decoded is moved into asked below while the name is still used after that.
  const std::string name = decoded->site.name;
  if (!isAcceptable(change, decoded->site)) {
    logOutcome(Priority::kInfo, endpoint, &name, request.peer, texts::kOutcomeRefused);
    respond(badRequest());
    return {};
  }
  auto until = checkedUntil(*decoded, layer_.now());
  // Later checks overwrite earlier ones: a passed end together with a message that is too long is
  // answered with the message's reason.
  std::optional<std::string> refusal;
  if (!until) refusal = until.error().message();
  // Measured as the changes table's NVARCHAR and the page's maxlength
  // measure it, in UTF-16 units: the very text the row is bound as.
  if (decoded->message && utf8::utf16Length(*decoded->message) > kMaxChangeMessageCharacters) {
    refusal = std::string(texts::kMessageTooLong);
  }
  // A revert only deletes, and no row can have such a name.
  if (options_.table && change != Change::kRevert &&
      utf8::utf16Length(name) > bounds::kChangedSiteNameCharacters) {
    refusal = std::string(texts::kNameTooLongForTable);
  }
  if (refusal) {
    logOutcome(Priority::kInfo, endpoint, &name, request.peer, texts::kOutcomeRefused);
    respond(plainTextError(400, *refusal));
    return {};
  }
  // Shared because a posted job runs after this call may have returned. Past the refusals until
  // holds a value, though that value may be an empty optional.
  auto asked = std::make_shared<const Asked>(
      Asked{change, std::string(endpoint), request.peer, std::move(*decoded), until ? *until : std::nullopt});

  if (writes_) {
    const Table& table = *options_.table;
    // The job may refer to table because it lives in options_, and the worker is stopped before
    // options_ is destroyed.
    const auto posted = writes_->post([this, asked, respond, &table] {
      if (asked->change != Change::kRevert) return writeThenApply(*asked, respond);
      Result<ChangeTable::Removed> removed = fail("no database handle");
      if (auto db = table.open(table.connectionString)) {
        (*db)->limitEachStatement(table.writeLimit);
        removed = table.table.remove(**db, asked->request.site.name);
      } else {
        removed = unexpected(db.error());
      }
      if (!removed) {
        countWrite(Written::kFailed);
        logOutcome(Priority::kWarning, asked->endpoint, &asked->request.site.name, asked->peer,
                   std::string(texts::kOutcomeNotWritten) + removed.error().message());
        return respond(plainTextError(503, std::string(texts::kChangeNotWritten) + removed.error().message()));
      }
      countWrite(Written::kOk);
      revertThenAnswer(*asked, respond, removed->at);
    });
    if (!posted) {
      countWrite(Written::kQueueFull);
      logOutcome(Priority::kWarning, endpoint, &name, request.peer, texts::kOutcomeTooManyWrites);
      respond(plainTextError(503, texts::kTooManyWrites));
      return {};
    }
    // Withdraws the job alone; once the job has started its file write, the call to abandon that
    // write is dropped.
    return [this, ticket = *posted] { writes_->withdraw(ticket); };
  }

  if (change == Change::kRevert) {
    revertThenAnswer(*asked, respond, std::nullopt);
    return {};
  }
  // Both are set together inside the callback or not at all, so testing record also vouches for
  // ticket below.
  std::optional<Domain> record;
  std::optional<SiteFiles::Ticket> ticket;
  layer_.change(name, [&](const Domain* existing) {
    std::optional<SiteChange> made = decide(*asked, existing);
    if (made) {
      record = Domain{made->name, made->hosts, made->enable, made->tls};
      // Taken under the layer's lock, so that stamps follow the list's order.
      ticket = files_.stamp(name);
    }
    return made;
  });
  // decide found no site to enable or disable; no stamp was taken and no file is written.
  if (!record) {
    logOutcome(Priority::kInfo, endpoint, &name, request.peer, texts::kOutcomeNotFound);
    respond(kOk);
    return {};
  }
  counted(change);
  return answerWhenFiled(*asked, std::move(respond), *record, *ticket);
}

// The routes capture this, so this object must outlive the table they are added to.
void ManagementApi::addRoutes(RouteTable& routes) const {
  const auto admit = [this](const Request& request) { return checkKey(request); };
  routes.add(Route{.path = "/api/refresh",
                   .admit = admit,
                   .handle = [this](const Request& r, Respond respond) { return refresh(r, std::move(respond)); }});
  // A change is quick (the list's lock is held only to make it) and its
  // file, and row, are written elsewhere: it runs where its request was read.
  for (const Change kind : {Change::kAppend, Change::kEnable, Change::kDisable, Change::kRevert}) {
    // kind is captured by value, as the loop variable is gone when a request arrives. These routes
    // keep the body because change decodes it; refresh reads none.
    routes.add(Route{.path = "/api/" + std::string(endpointOf(kind)),
                     .admit = admit,
                     .handle = [this, kind](const Request& r, Respond respond) {
                       return change(kind, r, std::move(respond));
                     },
                     .keepsBody = true});
  }
}

}  // namespace varnel
