/*
 * Writes a socket's remote address as text, turning an IPv4 address mapped into IPv6 back into its
 * plain form.
 */
#include "net/peer_address.h"

namespace varnel {

std::string peerAddress(const IoThreads::Socket& socket) {
  boost::system::error_code ec;
  auto address = socket.remote_endpoint(ec).address();
  if (ec) return "unknown";
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

}  // namespace varnel
