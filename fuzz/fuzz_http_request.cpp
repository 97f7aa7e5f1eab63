// Raw bytes into the server's request parsing and routing: nothing
// crashes, and every redirect points at a clean path.
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <cstdlib>

#include "http/request_router.h"
#include "http/url_path.h"

namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const varnel::RouteTable routes = [] {
    varnel::RouteTable table;
    const auto handle = [](const varnel::Request&) { return varnel::Response{}; };
    const auto keyed = [](const varnel::Request& r) -> std::optional<varnel::Response> {
      if (r.rawQuery.empty()) return varnel::plainTextError(400, "noa");
      return std::nullopt;
    };
    table.add({"/traefik", {}, handle});
    for (const char* path : {"/api/refresh", "/api/append", "/api/enable", "/api/disable"}) {
      table.add({path, keyed, handle, true});
    }
    return table;
  }();

  http::request_parser<http::string_body> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(1024 * 1024);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (ec || !parser.is_header_done()) return 0;

  const auto& header = parser.get();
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
  }
  return 0;
}
