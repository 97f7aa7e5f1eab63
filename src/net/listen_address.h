// Turns the listen setting ("host:port", ":port", "[v6]:port", or empty for
// port 80 on every interface) into the endpoint to bind.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "base/status.h"

namespace varnel {

struct ListenEndpoint {
  boost::asio::ip::tcp::endpoint endpoint;
  bool everyInterface = false;  // bind dual-stack where the system allows it
};

Result<ListenEndpoint> resolveListenAddress(const std::string& address);

}  // namespace varnel
