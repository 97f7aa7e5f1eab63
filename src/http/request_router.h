// What becomes of a request once its head is read: refused as malformed,
// answered at once (a redirect to the clean path, not found, a refused key),
// or handed to its route. Pure: no I/O, safe from any thread.
#pragma once

#include <string_view>

#include "http/route_table.h"

namespace varnel {

struct RouteDecision {
  enum class Kind {
    kBadRequest,  // the target cannot be read: answer and close
    kAnswer,      // `answer` goes out without reading the body
    kHandle,      // `route` handles the request once its body is read
  };
  Kind kind = Kind::kBadRequest;
  Response answer;
  const Route* route = nullptr;
};

// Fills `request` (method, path, query) and decides. `withRedirectBody`:
// the method is GET or HEAD, whose redirects carry a short HTML note.
RouteDecision routeRequest(const RouteTable& routes, std::string_view method, std::string_view target,
                           bool withRedirectBody, Request& request);

}  // namespace varnel
