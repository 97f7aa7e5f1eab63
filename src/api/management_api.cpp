#include "api/management_api.h"

#include <algorithm>

#include "api/query_string.h"
#include "base/contract_texts.h"
#include "base/text.h"
#include "domains/domain_json.h"

namespace varnel {
namespace {

const Response kOk{};

Response badRequest() { return plainTextError(400, texts::kApiBadRequest); }

// A name becomes part of a file path: it must not leave the folder or cut the path short.
bool isPlainName(const std::string& name) {
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

// A NUL would cut the host short where the proxy reads its rule.
bool hostsHoldNoNul(const std::vector<std::string>& hosts) {
  return std::none_of(hosts.begin(), hosts.end(),
                      [](const std::string& host) { return host.find('\0') != std::string::npos; });
}

}  // namespace

ManagementApi::ManagementApi(DomainList& list, Reloader& reloader, FileWriter& disk, Options options)
    : list_(list),
      reloader_(reloader),
      options_(std::move(options)),
      files_(disk, options_.configDir, options_.fileWriter, options_.maxOwedFiles) {}

void ManagementApi::logOutcome(std::string_view endpoint, const std::string* name, std::string_view peer,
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
  options_.log(line);
}

std::optional<Response> ManagementApi::checkKey(const Request& request) const {
  const std::string given = firstQueryValue(request.rawQuery, "key").value_or("");
  const std::string_view bearer = bearerToken(request.authorization).value_or("");
  // Both are compared, whichever holds the key, so that the time tells nothing.
  const bool byQuery = constantTimeEquals(given, options_.key);
  const bool byHeader = constantTimeEquals(bearer, options_.key);
  if (options_.key.empty() || !(byQuery || byHeader)) return plainTextError(400, texts::kNoKey);
  return std::nullopt;
}

Abandon ManagementApi::refresh(const Request& request, Respond respond) const {
  const auto ticket = reloader_.request(
      [this, peer = request.peer, respond](const Status& status) {
        logOutcome("refresh", nullptr, peer, status.ok() ? texts::kOutcomeOk : texts::kOutcomeFailed);
        respond(status.ok() ? kOk : plainTextError(500, status.message()));
      },
      options_.maxWaitingRefreshes);
  if (!ticket) {
    logOutcome("refresh", nullptr, request.peer, texts::kOutcomeTooManyRefreshes);
    respond(plainTextError(503, texts::kTooManyRefreshes));
    return {};
  }
  return [this, ticket = *ticket] { reloader_.withdraw(ticket); };
}

namespace {

std::string_view endpointOf(ManagementApi::Change change) {
  switch (change) {
    case ManagementApi::Change::kAppend:
      return "append";
    case ManagementApi::Change::kEnable:
      return "enable";
    case ManagementApi::Change::kDisable:
      break;
  }
  return "disable";
}

// What a change needs of its body beyond decoding: a name that can name a
// file, and for an append, hosts the proxy can read.
bool isAcceptable(ManagementApi::Change change, const Domain& site) {
  if (!isPlainName(site.name)) return false;
  if (change != ManagementApi::Change::kAppend) return true;
  return !site.name.empty() && !site.hosts.empty() && hostsHoldNoNul(site.hosts);
}

std::string changedOutcome(const Status& written) {
  return written.ok() ? std::string(texts::kOutcomeOk) : std::string(texts::kOutcomeFileNotWritten) + written.message();
}

}  // namespace

std::optional<ManagementApi::Made> ManagementApi::make(Change change, Domain incoming) const {
  // The change is made, and stamped, under the list's lock; its file is
  // written after it is let go.
  std::optional<Made> made;
  const auto keep = [&](const Domain& record) { made = Made{record, files_.stamp(record.name)}; };
  if (change == Change::kAppend) {
    const bool enable = incoming.enable;
    std::vector<std::string> hosts = incoming.hosts;
    list_.changeOrAppend(
        std::move(incoming),
        [&](Domain& existing) {
          existing.enable = enable;
          existing.hosts = std::move(hosts);
          keep(existing);
        },
        keep);
  } else {
    list_.findAndChange(incoming.name, [&](Domain& existing) {
      existing.enable = change == Change::kEnable;
      keep(existing);
    });
  }
  return made;
}

Abandon ManagementApi::change(Change change, const Request& request, Respond respond) const {
  const std::string_view endpoint = endpointOf(change);
  auto decoded = decodeDomain(request.body);
  if (!decoded) {
    logOutcome(endpoint, nullptr, request.peer, texts::kOutcomeNotASite);
    respond(plainTextError(400, decoded.error().message()));
    return {};
  }
  if (!isAcceptable(change, *decoded)) {
    logOutcome(endpoint, &decoded->name, request.peer, texts::kOutcomeRefused);
    respond(badRequest());
    return {};
  }
  const std::string name = decoded->name;
  auto made = make(change, std::move(*decoded));
  if (!made) {
    logOutcome(endpoint, &name, request.peer, texts::kOutcomeNotFound);
    respond(kOk);
    return {};
  }
  counted(change);
  return files_.write(std::move(made->record), made->ticket,
                      [this, endpoint, name, peer = request.peer, respond = std::move(respond)](const Status& written) {
                        logOutcome(endpoint, &name, peer, changedOutcome(written));
                        respond(kOk);
                      });
}

void ManagementApi::addRoutes(RouteTable& routes) const {
  const auto admit = [this](const Request& request) { return checkKey(request); };
  routes.add(Route{.path = "/api/refresh",
                   .admit = admit,
                   .handle = [this](const Request& r, Respond respond) { return refresh(r, std::move(respond)); },
                   .runs = Runs::kLater});
  // A change is quick (the list's lock is held only to make it) and its
  // file is written elsewhere: it runs where its request was read.
  for (const Change kind : {Change::kAppend, Change::kEnable, Change::kDisable}) {
    routes.add(Route{.path = "/api/" + std::string(endpointOf(kind)),
                     .admit = admit,
                     .handle = [this, kind](const Request& r, Respond respond) {
                       return change(kind, r, std::move(respond));
                     },
                     .runs = Runs::kLater,
                     .keepsBody = true});
  }
}

}  // namespace varnel
