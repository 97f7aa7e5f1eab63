/*
 * Serves the status page's built-in files, the site list and a JSON snapshot of the service's
 * state. addRoutes ties each path to a handler: the files become ready-made 200 and 304 answers as
 * the routes are added, the list goes through the sites_ document handler, and state() builds its
 * answer anew for each request from the list, the reload monitor and the proxy's document handler.
 * The routes capture the page itself, so it must outlive them.
 */
#include "status/status_page.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>

#include "domains/domain_json.h"
#include "http/bearer_token.h"
#include "document/rendered_document.h"
#include "http/content_negotiation.h"
#include "status/site_list_json.h"

namespace varnel {
namespace {

// The page's files, made into arrays at build time (see CMakeLists.txt).
#include "status_page_files.inc"

// Goes out with both the 200 and the 304 of a file. "no-cache" lets a browser keep its copy but
// makes it check the entity tag before using it again.
constexpr std::string_view kPolicyHeaders =
    "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Cache-Control: no-cache\r\n";

// One of the page's files: made once, shared by every answer.
struct PageFile {
  std::shared_ptr<const SharedEntity> full;
  std::shared_ptr<const SharedEntity> notModified;
  std::string etag;
};

// The tag is computed from the body, so a build with a changed file gives a new tag and browsers
// fetch it again. The 304 repeats the common headers, tag included, but has no content type and no
// body.
PageFile pageFile(std::string_view contentType, std::string_view body) {
  PageFile file;
  file.etag = strongEntityTag(body);
  const std::string common = std::string(kPolicyHeaders) + "ETag: " + file.etag + "\r\n";
  file.full = std::make_shared<const SharedEntity>(
      SharedEntity{"Content-Type: " + std::string(contentType) + "\r\n" + common, std::string(body), 0});
  file.notModified = std::make_shared<const SharedEntity>(SharedEntity{common, "", 0});
  return file;
}

// The file is built here, once, and the handler holds it by shared pointer. A request only
// compares tags and picks one of the two entities; the body is not copied into the response.
Handler servingFile(std::string_view contentType, std::string_view body) {
  auto file = std::make_shared<const PageFile>(pageFile(contentType, body));
  return answering([file](const Request& request) {
    Response response;
    const bool unchanged = etagMatches(request.ifNoneMatch, file->etag);
    response.status = unchanged ? 304 : 200;
    response.shared = unchanged ? file->notModified : file->full;
    return response;
  });
}

// The size comes from the array, so the bytes need no terminating zero. The view is valid as long
// as the array.
std::string_view asText(const unsigned char* bytes, std::size_t size) {
  return {reinterpret_cast<const char*>(bytes), size};
}

// Six significant digits: 0.0123456789 becomes 0.0123457, and 1234567 becomes 1.23457e+06, which
// JSON also accepts. The longest such text is far below 32 bytes.
void appendNumber(std::string& out, double value) {
  char number[32];
  std::snprintf(number, sizeof number, "%.6g", value);
  out += number;
}

}  // namespace

StatusPage::StatusPage(const DomainList& list, const ReloadMonitor& reloads, const DocumentHandler& document,
                       std::string apiKey, std::string version, DocumentHandler::Background background,
                       ChangesLast changesLast)
    : list_(list),
      reloads_(reloads),
      document_(document),
      apiKey_(std::move(apiKey)),
      version_(std::move(version)),
      changesLast_(changesLast),
      sites_(list, siteListForm(document.kernelCopyFrom()), std::move(background)) {}

Response StatusPage::state(const Request& request) const {
  // With no API key configured, no token is accepted, not even an empty one. The comparison takes
  // constant time so that its duration does not tell how much of a guess was right.
  const auto token = bearerToken(request.authorization);
  // The key is looked at only to show the failure text; a wrong one opens nothing.
  const bool keyed = token && !apiKey_.empty() && constantTimeEquals(*token, apiKey_);
  // Taken once, so that the counts and the last load's figures below come from the same copy.
  const auto stats = reloads_.stats();

  std::string out = "{\"version\":";
  appendJsonString(out, version_);
  out += ",\"uptimeSeconds\":";
  // The steady clock keeps the uptime right when the system's time is set.
  out += std::to_string(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_).count());
  // The list's version is always known; its document's tag only once a
  // poll has made it (the page never makes one).
  out += ",\"listVersion\":";
  out += std::to_string(list_.version());
  out += ",\"documentEtag\":";
  appendJsonString(out, document_.currentEtagIfMade());
  out += ",\"key\":\"";
  // Without a token the answer is "none"; a token that does not match, or any token when no key is
  // configured, gives "refused".
  out += !token ? "none" : keyed ? "accepted" : "refused";
  out += "\",\"changes\":\"";
  out += changesLast_ == ChangesLast::kInTable ? "table" : "memory";
  out += "\",\"load\":{\"succeeded\":";
  out += std::to_string(stats.succeeded);
  out += ",\"failed\":";
  out += std::to_string(stats.failed);
  out += ",\"running\":";
  out += stats.inProgress ? "true" : "false";
  // Until a first load has ended there is no "last" member at all, so a reader must treat them as
  // optional.
  if (stats.lastEnd) {
    out += ",\"lastEndedMs\":";
    out += std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(stats.lastEnd->time_since_epoch()).count());
    out += ",\"lastOk\":";
    out += stats.lastOk ? "true" : "false";
    out += ",\"lastSeconds\":";
    appendNumber(out, std::chrono::duration<double>(stats.lastDuration).count());
    if (!stats.lastOk && keyed) {
      out += ",\"lastError\":";
      appendJsonString(out, stats.lastError);
    }
  }
  out += "}}";

  Response response;
  response.headers.emplace_back("Content-Type", "application/json");
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  // The answer depends on the moment and on the key sent, and may hold the failure text, so no
  // cache may keep it.
  response.headers.emplace_back("Cache-Control", "no-store");
  response.body = std::move(out);
  return response;
}

void StatusPage::addRoutes(RouteTable& routes,
                           const std::function<std::optional<Response>(const Request&)>& admit) const {
  const struct {
    const char* path;
    const char* contentType;
    std::string_view body;
  } files[] = {
      {"/status", "text/html; charset=utf-8", asText(kStatusHtml, sizeof kStatusHtml)},
      {"/status/status.js", "text/javascript; charset=utf-8", asText(kStatusJs, sizeof kStatusJs)},
      {"/status/status.css", "text/css; charset=utf-8", asText(kStatusCss, sizeof kStatusCss)},
      {"/status/icon.svg", "image/svg+xml", asText(kStatusIcon, sizeof kStatusIcon)},
  };
  // The table is local to this call, but servingFile copies the type and body into its entities.
  for (const auto& file : files) {
    routes.add(Route{.path = file.path, .admit = admit, .handle = servingFile(file.contentType, file.body)});
  }
  // The list may have to be rendered first, so this handler passes the respond callback on instead
  // of returning a response.
  routes.add(Route{.path = "/status/sites",
                   .admit = admit,
                   .handle = [this](const Request& r, Respond respond) -> Abandon {
                     return sites_.serve(r, std::move(respond));
                   }});
  routes.add(Route{.path = "/status/state",
                   .admit = admit,
                   .handle = answering([this](const Request& r) { return state(r); })});
}

}  // namespace varnel
