// A key for reading: with one set, the routes that tell the list and the
// service's state want "Authorization: Bearer <read key>". The API key will
// do as well, since it may do more; the read key opens nothing of the API.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "http/message.h"

namespace varnel {

struct ReadAccess {
  std::string readKey;  // empty: the routes are open
  std::string apiKey;   // empty: only the read key opens them
};

// The routes' admit check: nullopt to go on, or 401 with a Bearer
// challenge. Both keys are always compared, in constant time, so that the
// time taken tells nothing; neither reaches a log line.
std::function<std::optional<Response>(const Request&)> readKeyCheck(ReadAccess access);

}  // namespace varnel
