#include "page/maintenance_page.h"

#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/host_port.h"
#include "base/platform.h"
#include "base/text.h"
#include "domains/domain_json.h"
#include "domains/site_change.h"
#include "http/content_negotiation.h"
#include "page/page_text.h"

namespace varnel {
namespace {

// As the status page's: no script at all, no frame, no referrer. The page's
// one style is inline, since the listener has no other path to serve it from.
constexpr std::string_view kPageHeaders =
    "Cache-Control: no-store\r\n"
    "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; img-src data:; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Vary: Accept\r\n";

// The pre-line rule shows the line breaks of a message, which the page puts into a single
// paragraph.
constexpr std::string_view kStyle =
    ":root{color-scheme:light dark;--bg:#fff;--fg:#1b1f24;--quiet:#57606a;--accent:#9a3412}"
    "@media (prefers-color-scheme:dark){:root{--bg:#0d1117;--fg:#e6edf3;--quiet:#9da7b3;--accent:#fdba74}}"
    "*{box-sizing:border-box}"
    "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
    "background:var(--bg);color:var(--fg);font:17px/1.5 system-ui,sans-serif;padding:1.5rem}"
    "main{max-width:36rem}"
    "h1{font-size:1.6rem;line-height:1.25;margin:0 0 1rem;overflow-wrap:anywhere}"
    "h1::before{content:\"\";display:block;width:3rem;height:.3rem;border-radius:.15rem;background:var(--accent);"
    "margin-bottom:1rem}"
    ".message{font-size:1.1rem;white-space:pre-line;overflow-wrap:anywhere}"
    ".quiet{color:var(--quiet)}";

// The pointer leads into a record of the index's list, so a Site may be used only while that Index
// is held.
struct Site {
  const Domain* domain = nullptr;  // null: the generic answer
  std::string host;                // the host as the site has it
};

// When the site is back: the end of the change that keeps it in
// maintenance, unless the view keeps it there after that.
std::optional<UtcTime> backAt(const Site& site) {
  const ChangeNote* note = site.domain ? site.domain->change.get() : nullptr;
  if (!note || site.domain->outlastsChange) return std::nullopt;
  return note->until;
}

std::string jsonBody(const Site& site, std::optional<UtcTime> until) {
  std::string out = "{";
  if (site.domain) {
    out += "\"name\":";
    appendJsonString(out, site.domain->name);
    const ChangeNote* note = site.domain->change.get();
    if (note && note->message) {
      out += ",\"message\":";
      appendJsonString(out, *note->message);
    }
    if (until) out += ",\"until\":\"" + formatRfc3339(*until) + "\"";
  }
  out += "}";
  return out;
}

std::string builtInPage(const Site& site, std::optional<UtcTime> until, UtcTime now) {
  const ChangeNote* note = site.domain ? site.domain->change.get() : nullptr;
  const std::string heading = site.domain ? htmlText(site.domain->name) + " is in maintenance" : "This site is in maintenance";
  std::string out = "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                    "<meta name=\"robots\" content=\"noindex\">\n<title>";
  out += heading;
  out += "</title>\n<style>";
  out += kStyle;
  out += "</style>\n</head>\n<body>\n<main>\n<h1>";
  out += heading;
  out += "</h1>\n";
  if (note && note->message) out += "<p class=\"message\">" + htmlMessage(*note->message) + "</p>\n";
  if (until) {
    out += "<p>It will be back <time datetime=\"" + formatRfc3339(*until) + "\">" + inAbout(*until, now) +
           "</time>, on " + writtenOut(*until) + ".</p>\n";
  } else {
    out += "<p>We are working on it, and it will be back soon.</p>\n";
  }
  out += "<p class=\"quiet\">Please try again later.</p>\n</main>\n</body>\n</html>\n";
  return out;
}

}  // namespace

// One version of the list, as the page answers from it: which site each
// host names, and the answers made so far.
struct MaintenancePage::Index {
  Snapshot list;
  std::uint64_t templateGeneration = 0;
  std::unordered_map<std::string, Site> byHost;
  struct Made {
    std::string clockKey;  // what moves with the time: the words for the end, or the seconds left
    std::shared_ptr<const SharedEntity> entity;
    std::size_t bytes = 0;
  };
  // The answers kept ready change while the index is shared.
  mutable std::mutex mutex;
  mutable std::map<std::string, Made, std::less<>> made;  // by host key and form; guarded by mutex
  mutable std::size_t madeBytes = 0;                      // the bytes of every answer in made; guarded by mutex
};

MaintenancePage::MaintenancePage(const DomainList& list, const PageTemplateSource* custom,
                                 std::function<UtcTime()> now, Background background,
                                 std::size_t maxCachedAnswers, std::size_t maxCachedBytes)
    : list_(list),
      custom_(custom),
      now_(std::move(now)),
      background_(std::move(background)),
      maxCached_(maxCachedAnswers),
      maxCachedBytes_(maxCachedBytes) {}

MaintenancePage::~MaintenancePage() = default;

// Brings the hosts of the list and of requests to one form, so that they compare equal: the port
// goes, non-ASCII names become their IDNA form, and letters become lower case. "Shop.Example:8443"
// gives "shop.example". An empty result means that the host cannot be used; indexFor() never
// stores it, so such a request gets the generic answer.
std::string MaintenancePage::hostKey(std::string_view host) {
  auto split = splitHostPort(host);
  if (!split || split->host.empty()) return {};
  std::string name = std::move(split->host);
  // Without the cast, a platform with signed char would see the bytes of a non-ASCII name as
  // negative and take them for ASCII.
  const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) {
    auto converted = platform::idnaToAscii(name);
    if (!converted) return {};
    name = std::move(*converted);
  }
  return text::lowerAscii(name);
}

std::uint64_t MaintenancePage::templateGeneration() const { return custom_ ? custom_->generation() : 0; }

std::shared_ptr<MaintenancePage::Index> MaintenancePage::indexedAlready(const Snapshot& list,
                                                                        std::uint64_t generation) const {
  std::lock_guard lock(mutex_);
  if (index_ && index_->list == list && index_->templateGeneration == generation) return index_;
  return nullptr;
}

std::shared_ptr<MaintenancePage::Index> MaintenancePage::indexFor(const Snapshot& list) const {
  const std::uint64_t generation = templateGeneration();
  if (auto ready = indexedAlready(list, generation)) return ready;
  // Made outside the lock: visitors of the version indexed go on meanwhile.
  auto index = std::make_shared<Index>();
  index->list = list;
  index->templateGeneration = generation;
  const std::string maintenance = hostKey(maintenanceHost);
  const auto add = [&](std::string key, Site site) {
    if (key.empty() || key == maintenance) return;
    index->byHost.try_emplace(std::move(key), std::move(site));  // the first in list order wins
  };
  // The proxy's Host rule also matches when one side has a trailing dot
  // that the other has not: a host written with one is found by its name
  // without it too, after every host as written, so that a site's own
  // spelling comes first.
  std::vector<std::pair<std::string, Site>> withoutTrailingDot;
  for (const auto& record : *list) {
    if (!record->enable) continue;
    for (const std::string& host : record->hosts) {
      std::string key = hostKey(host);
      if (!key.empty() && key.back() == '.') {
        withoutTrailingDot.emplace_back(key.substr(0, key.size() - 1), Site{record.get(), host});
      }
      add(std::move(key), Site{record.get(), host});
    }
  }
  for (auto& [key, site] : withoutTrailingDot) add(std::move(key), std::move(site));
  std::lock_guard lock(mutex_);
  index_ = index;
  return index;
}

Response MaintenancePage::answer(const Request& request) const {
  return answerFrom(*indexFor(list_.snapshot()), request.host, request.accept);
}

Abandon MaintenancePage::serve(const Request& request, Respond respond) const {
  if (!background_) {
    respond(answer(request));
    return {};
  }
  // The common case: the version is indexed.
  if (const auto ready = indexedAlready(list_.snapshot(), templateGeneration())) {
    respond(answerFrom(*ready, request.host, request.accept));
    return {};
  }
  const auto added = waiting_.add(Waiter{std::move(respond), request.host, request.accept});
  if (added.handOver) background_([this] { answerWaiting(); });
  return [this, id = added.id] { waiting_.withdraw(id); };
}

void MaintenancePage::answerWaiting() const {
  const auto batch = waiting_.take();
  if (batch.empty()) return;  // none is left, and the job is over
  // Taken after the batch: the list only moves forward, so this version is
  // as new as the one any visitor of the batch found.
  const std::shared_ptr<const Index> index = indexFor(list_.snapshot());
  for (const auto& [id, waiting] : batch) waiting.respond(answerFrom(*index, waiting.host, waiting.accept));
  // The next batch is a job of its own, so that the watchdog's beats take
  // their turns between batches.
  background_([this] { answerWaiting(); });
}

std::size_t MaintenancePage::waiting() const { return waiting_.size(); }

Response MaintenancePage::answerFrom(const Index& index, std::string_view host, std::string_view accept) const {
  std::string key = hostKey(host);
  Site site;
  if (const auto found = index.byHost.find(key); found != index.byHost.end()) {
    site = found->second;
  } else if (!key.empty() && key.back() == '.') {
    key.pop_back();  // "shop.example." asks for shop.example, as the proxy's rule has it
    if (const auto bare = index.byHost.find(key); bare != index.byHost.end()) site = bare->second;
  }

  const UtcTime now = now_();
  const ChangeNote* note = site.domain ? site.domain->change.get() : nullptr;
  const std::optional<UtcTime> until = backAt(site);
  const bool json = prefersJson(accept);
  const std::shared_ptr<const PageTemplate> custom = custom_ ? custom_->current() : nullptr;

  Response response;
  response.status = 503;
  if (until) response.headers.emplace_back("Retry-After", std::to_string(secondsUntil(*until, now)));

  std::string clockKey;
  if (!json && until) clockKey = custom ? (custom->usesRetryAfter() ? std::to_string(secondsUntil(*until, now)) : "")
                                        : inAbout(*until, now);
  const std::string madeKey = (site.domain ? key : std::string()) + (json ? "\njson" : "\nhtml");
  {
    std::lock_guard lock(index.mutex);
    if (const auto found = index.made.find(madeKey); found != index.made.end() && found->second.clockKey == clockKey) {
      response.shared = found->second.entity;
      return response;
    }
  }
  SharedEntity entity;
  if (json) {
    entity.headerLines = "Content-Type: application/json\r\n" + std::string(kPageHeaders);
    entity.body = jsonBody(site, until);
  } else {
    entity.headerLines = "Content-Type: text/html; charset=utf-8\r\n" + std::string(kPageHeaders);
    if (custom) {
      PageTemplate::Values values;
      if (site.domain) {
        values.name = site.domain->name;
        values.host = site.host;
        if (note && note->message) values.message = *note->message;
        if (until) {
          values.until = formatRfc3339(*until);
          values.retryAfter = std::to_string(secondsUntil(*until, now));
        }
      }
      entity.body = custom->render(values);
    } else {
      entity.body = builtInPage(site, until, now);
    }
  }
  const std::size_t bytes = entity.headerLines.size() + entity.body.size();
  response.shared = shareEntity(std::move(entity), kNoKernelCopy);
  std::lock_guard lock(index.mutex);
  // Bounded in count and in bytes: past either (more sites visited in one
  // version than that, or pages that large), answers are made as they are
  // asked for.
  const auto kept = index.made.find(madeKey);
  const std::size_t others = index.madeBytes - (kept != index.made.end() ? kept->second.bytes : 0);
  if (others + bytes > maxCachedBytes_ || (kept == index.made.end() && index.made.size() >= maxCached_)) {
    if (kept != index.made.end()) index.made.erase(kept);
    index.madeBytes = others;
    return response;
  }
  index.made.insert_or_assign(madeKey, Index::Made{std::move(clockKey), response.shared, bytes});
  index.madeBytes = others + bytes;
  return response;
}

void MaintenancePage::addRoute(RouteTable& routes) const {
  routes.setEveryPath(Route{.path = "page", .handle = [this](const Request& request, Respond respond) {
                              return serve(request, std::move(respond));
                            }});
}

}  // namespace varnel
