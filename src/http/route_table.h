// What handlers see of a request and give back, and the table that maps an
// exact path to its handler.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnel {

struct Request {
  std::string method;
  std::string path;      // percent-decoded, in clean form
  std::string rawQuery;  // after the first '?', as sent
  std::string body;      // empty until the body is read
  // The headers that choose between representations, as sent (several
  // fields joined with ", ").
  std::string acceptEncoding;
  std::string ifNoneMatch;
  std::string peer;  // the client's address, for log lines
};

// Header lines and a body made once and shared by many answers: written
// without a copy, and kept alive by each answer until it is written.
struct SharedEntity {
  std::string headerLines;  // each "Name: value\r\n"
  std::string body;
};

struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, its header lines follow `headers` and its body is sent in
  // place of `body`.
  std::shared_ptr<const SharedEntity> shared;
};

// The plain-text error answer: the message and a newline, marked as text.
Response plainTextError(unsigned status, std::string_view message);

struct Route {
  std::string path;
  // Looks at the request before its body is read; an answer returned here is
  // sent as it is and the body is never read. May be empty.
  std::function<std::optional<Response>(const Request&)> admit = {};
  // Makes the answer once the whole request is in.
  std::function<Response(const Request&)> handle = {};
  // Handlers that may block (database, files) run on the worker pool so that
  // no connection waits for them.
  bool blocking = false;
  // In place of `handle`, for answers that wait on something slow without
  // holding a thread: starts the work and returns; `respond` takes the
  // answer later, once, from any thread. `request` lives only for the call.
  // What it returns, when set, is called on the connection's thread if the
  // client goes away before the answer, so that the work lets go of it.
  std::function<std::function<void()>(const Request& request, std::function<void(Response)> respond)> start = {};
};

// Exact, case-sensitive paths; the first route added for a path wins.
class RouteTable {
 public:
  void add(Route route) { routes_.push_back(std::move(route)); }
  const Route* find(std::string_view path) const {
    for (const auto& route : routes_) {
      if (route.path == path) return &route;
    }
    return nullptr;
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& route : routes_) out.push_back(route.path);
    return out;
  }

 private:
  std::vector<Route> routes_;
};

}  // namespace varnel
