// The address of a connection's client, as people write it.
#pragma once

#include <string>

#include "net/io_threads.h"

namespace varnel {

// An IPv4 client of a dual-stack socket shows as 10.0.0.5, not
// ::ffff:10.0.0.5; "unknown" when the socket has no peer any more.
std::string peerAddress(const IoThreads::Socket& socket);

}  // namespace varnel
