/*
 * Turns a method and a request target into a RouteDecision, filling the caller's Request on the
 * way. The target is parsed, its path compared with the clean form and looked up, and the request
 * shown to the route's admit hook; the first step that objects ends the routing with its own
 * answer. A table with one route for every path goes straight to that route.
 */
#include "http/request_router.h"

#include "base/contract_texts.h"
#include "http/url_path.h"

namespace varnel {
namespace {

std::string htmlEscape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

Response redirect(const Target& target, std::string_view clean, bool withBody) {
  std::string location = escapePath(clean);
  if (!target.rawQuery.empty()) location += "?" + escapeNonAscii(target.rawQuery);
  Response response;
  response.status = 301;
  if (withBody) {
    response.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    // The link is escaped but the header is not: "/a?x=1&y=2" has "&amp;" here and a plain '&' in
    // Location. The body is built first because the header takes `location` by move.
    response.body = "<a href=\"" + htmlEscape(location) + "\">" + std::string(texts::kMovedPermanently) + "</a>.\n\n";
  }
  response.headers.emplace_back("Location", std::move(location));
  return response;
}

}  // namespace

RouteDecision routeRequest(const RouteTable& routes, std::string_view method, std::string_view target,
                           bool withRedirectBody, Request& request) {
  RouteDecision decision;
  request.method = std::string(method);
  if (routes.answersEveryPath()) {
    // Whatever the target, even one that names no path ("*"), it is not looked at.
    request.path = std::string(target);
    decision.route = routes.find(request.path);
    decision.kind = RouteDecision::Kind::kHandle;
    return decision;
  }
  auto parsed = parseTarget(target);
  if (!parsed) {
    // The kind stays at its initial kBadRequest.
    decision.answer = plainTextError(400, texts::kBadRequest);
    return decision;
  }
  const std::string clean = routes.answersEveryPath() ? parsed->path : cleanPath(parsed->path);
  // Has to come before the path and query are moved out of `parsed`, which the redirect still
  // reads.
  if (clean != parsed->path) {
    decision.kind = RouteDecision::Kind::kAnswer;
    decision.answer = redirect(*parsed, clean, withRedirectBody);
    return decision;
  }
  request.path = std::move(parsed->path);
  request.rawQuery = std::move(parsed->rawQuery);

  // Points into the table's own vector, so the table must outlive the decision and gain no routes
  // meanwhile.
  decision.route = routes.find(request.path);
  if (decision.route == nullptr) {
    decision.kind = RouteDecision::Kind::kAnswer;
    decision.answer = plainTextError(404, texts::kNotFound);
    return decision;
  }
  if (decision.route->admit) {
    if (auto refusal = decision.route->admit(request)) {
      decision.kind = RouteDecision::Kind::kAnswer;
      decision.answer = std::move(*refusal);
      return decision;
    }
  }
  decision.kind = RouteDecision::Kind::kHandle;
  return decision;
}

}  // namespace varnel
