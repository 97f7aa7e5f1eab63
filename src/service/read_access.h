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

// How a refused request is told to try again.
enum class Challenge {
  kBearer,  // for programs: Traefik, Prometheus, curl
  // For pages a person opens in a browser, whose prompt sends the key as
  // the password of Basic credentials (any user name). A request that came
  // with a Bearer token, as the page's own calls do, still gets a Bearer
  // challenge, so that a wrong key typed into the page brings no prompt.
  kBasic,
};

// The routes' admit check: nullopt to go on, or 401 with the challenge.
// Both keys are always compared, in constant time, so that the time taken
// tells nothing; neither reaches a log line.
std::function<std::optional<Response>(const Request&)> readKeyCheck(ReadAccess access,
                                                                     Challenge challenge = Challenge::kBearer);

}  // namespace varnel
