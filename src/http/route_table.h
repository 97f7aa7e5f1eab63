// The table that maps an exact path to its route, and how a route answers.
//
// Every handler has one shape: it gets the request and a `respond` to call
// once with the answer, from any thread. Where it runs is the route's mode,
// and dispatch() alone acts on it, so that the session only reads and writes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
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

enum class Runs {
  kOnIoThread,  // quick and never blocks: answered where the request was read
  kOnWorkers,   // may block (files): run on the worker pool
  kLater,       // starts work and returns at once; answers later, holding no thread
};

struct Route {
  std::string path;
  // Looks at the request before its body is read; an answer returned here is
  // sent as it is and the body is never read. May be empty.
  std::function<std::optional<Response>(const Request&)> admit = {};
  Handler handle = {};
  Runs runs = Runs::kOnIoThread;
  // Whether the handler gets the request's body. Other routes have a body
  // read to its end and dropped as it arrives, so that a client cannot make
  // them hold its bytes.
  bool keepsBody = false;
};

// A handler that makes its answer at once, for routes run on the I/O
// thread or on the workers.
Handler answering(std::function<Response(const Request&)> answer);

// Runs the route's handler as its mode says; `respond` gets the answer once.
// A handler that throws (resource exhaustion only) is answered with 500.
Abandon dispatch(const Route& route, const Request& request, const boost::asio::any_io_executor& workers,
                 Respond respond);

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
