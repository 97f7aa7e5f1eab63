// The status line and headers of an answer, written out by hand: every
// answer carries Date, Content-Length (but a 304, which has no body of its
// own to measure), and Connection where the protocol version needs it said.
#pragma once

#include <string>

#include "http/message.h"

namespace varnel {

// `version` is the request's: 10 for HTTP/1.0, 11 otherwise.
// The length is that of the shared body when there is one, else of `body`.
std::string responseHead(unsigned version, const Response& response, bool keepAlive);

}  // namespace varnel
