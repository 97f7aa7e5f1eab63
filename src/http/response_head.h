// The status line and headers of an answer, written out by hand: every
// answer carries Date and Content-Length, and Connection where the
// protocol version needs it said.
#pragma once

#include <string>

#include "http/route_table.h"

namespace varnel {

// `version` is the request's: 10 for HTTP/1.0, 11 otherwise.
std::string responseHead(unsigned version, const Response& response, bool keepAlive, std::size_t contentLength);

}  // namespace varnel
