// Raw bytes into the server's request parsing, framing checks and routing:
// nothing crashes, every redirect points at a clean path, and a body is
// only read when its framing is plain (chunked framing included), and kept
// only when asked for. A redirect's query reads as the request's.
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <cstdlib>

#include "api/query_string.h"
#include "http/request_body.h"
#include "http/request_framing.h"
#include "http/request_router.h"
#include "http/url_path.h"

namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const varnel::RouteTable routes = [] {
    varnel::RouteTable table;
    const auto handle = varnel::answering([](const varnel::Request&) { return varnel::Response{}; });
    const auto keyed = [](const varnel::Request& r) -> std::optional<varnel::Response> {
      if (r.rawQuery.empty()) return varnel::plainTextError(400, "noa");
      return std::nullopt;
    };
    table.add({"/traefik", {}, handle});
    for (const char* path : {"/api/refresh", "/api/append", "/api/enable", "/api/disable"}) {
      table.add({path, keyed, handle});
    }
    return table;
  }();

  http::request_parser<varnel::RequestBody> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(1024 * 1024);
  boost::beast::error_code ec;
  const std::size_t headLength = parser.put(boost::asio::buffer(data, size), ec);
  if (ec || !parser.is_header_done()) return 0;

  const auto& header = parser.get();
  const auto refusal = varnel::checkFraming(header.version(), header);
  if (refusal && refusal->status != 400) std::abort();
  if (!refusal) {
    // The body as the session reads it: piece by piece, from what is left,
    // kept for some inputs and dropped for the others.
    const bool keep = size % 2 == 0;
    parser.get().body().keep = keep;
    std::size_t offset = headLength;
    while (!parser.is_done() && offset < size) {
      const std::size_t used = parser.put(boost::asio::buffer(data + offset, size - offset), ec);
      if (ec == boost::beast::http::error::need_more && used == 0) break;
      if (ec && ec != boost::beast::http::error::need_more) break;
      offset += used;
    }
    const std::string& kept = parser.get().body().text;
    if (kept.size() > 1024 * 1024 || (!keep && !kept.empty())) std::abort();
  }
  varnel::Request request;
  const auto decision =
      varnel::routeRequest(routes, header.method_string(), header.target(), true, request);
  if (decision.kind == varnel::RouteDecision::Kind::kHandle && routes.find(request.path) != decision.route) {
    std::abort();
  }
  if (decision.answer.status == 301) {
    std::string location;
    for (const auto& [name, value] : decision.answer.headers) {
      if (name == "Location") location = value;
    }
    const auto target = varnel::parseTarget(location);
    if (!target || varnel::cleanPath(target->path) != target->path) std::abort();
    // A URI, ASCII only, whose query gives the same key as the request's.
    for (const char c : location) {
      if (static_cast<unsigned char>(c) >= 0x80) std::abort();
    }
    const auto asked = varnel::parseTarget(header.target());
    if (!asked || varnel::firstQueryValue(asked->rawQuery, "key") != varnel::firstQueryValue(target->rawQuery, "key")) {
      std::abort();
    }
  }
  return 0;
}
