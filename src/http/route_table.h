// The table that maps an exact path to its route, and how a route answers.
//
// Every handler has one shape: it gets the request, on the I/O thread that
// read it, and a `respond` to call once with the answer, from any thread. A
// handler never blocks: one whose work takes time (a load, a write to the
// database or the disk) hands it to a thread of its own and returns at once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace varnel {

using Respond = std::function<void(Response)>;
// Called on the connection's thread when the client goes away before the
// answer, so that work still under way lets go of it. May be empty.
using Abandon = std::function<void()>;
// `request` lives only for the call; copy what is needed later.
using Handler = std::function<Abandon(const Request& request, Respond respond)>;

struct Route {
  std::string path;
  // Looks at the request before its body is read; an answer returned here is
  // sent as it is and the body is never read. May be empty.
  std::function<std::optional<Response>(const Request&)> admit = {};
  Handler handle = {};
  // Whether the handler gets the request's body. Other routes have a body
  // read to its end and dropped as it arrives, so that a client cannot make
  // them hold its bytes.
  bool keepsBody = false;
};

// A handler that makes its answer at once.
Handler answering(std::function<Response(const Request&)> answer);

// Runs the route's handler; `respond` gets the answer once. A handler that
// throws (resource exhaustion only) is answered with 500.
Abandon dispatch(const Route& route, const Request& request, Respond respond);

// Exact, case-sensitive paths; the first route added for a path wins. A
// table may instead have one route for every path (its `path` is only its
// name in the counters): then no target is cleaned or redirected, and
// nothing is "not found".
class RouteTable {
 public:
  void add(Route route) { routes_.push_back(std::move(route)); }
  void setEveryPath(Route route) {
    routes_.clear();
    routes_.push_back(std::move(route));
    everyPath_ = true;
  }
  bool answersEveryPath() const { return everyPath_; }
  const Route* find(std::string_view path) const {
    if (everyPath_) return &routes_.front();
    for (const auto& route : routes_) {
      if (route.path == path) return &route;
    }
    return nullptr;
  }
  // Every path, in the order added.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& route : routes_) out.push_back(route.path);
    return out;
  }

 private:
  std::vector<Route> routes_;
  bool everyPath_ = false;
};

}  // namespace varnel
