/*
 * Works out the endpoint to bind from the listen setting. The text is split into host and port,
 * the port is resolved first, and the host is then taken as every interface, a literal address or
 * a name to look up, in that order. Each failure returns a message that names the part at fault.
 */
#include "net/listen_address.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <charconv>

#include "base/host_port.h"
#include "net/asio.h"

namespace varnel {

namespace {

Result<unsigned short> resolvePort(asio::io_context& io, const std::string& port) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The whole text must be digits to count as a number: "80" does, while "80x" or "http" goes on
  // to the service name lookup.
  if (!port.empty() && ec == std::errc() && end == port.data() + port.size()) {
    // Checked before the cast, which would turn 65536 into port 0.
    if (value > 65535) return fail("invalid port " + port);
    return static_cast<unsigned short>(value);
  }
  boost::system::error_code error;
  tcp::resolver resolver(io);
  const auto results = resolver.resolve("", port, tcp::resolver::passive, error);
  if (error || results.empty()) return fail("unknown port " + port);
  return results.begin()->endpoint().port();
}

}  // namespace

Result<ListenEndpoint> resolveListenAddress(const std::string& address) {
  const std::string text = address.empty() ? ":80" : address;
  auto split = splitHostPort(text);
  if (!split) return fail("address " + text + ": " + split.error().message());
  if (!split->port) return fail("address " + text + ": missing port in address");
  asio::io_context io;
  auto port = resolvePort(io, *split->port);
  if (!port) return unexpected(port.error());

  if (split->host.empty()) {
    // The IPv6 any-address goes with everyInterface set, which asks for a dual-stack bind.
    return ListenEndpoint{tcp::endpoint(asio::ip::address_v6::any(), *port), true};
  }
  boost::system::error_code error;
  // A literal address is tried first, so that it needs no name lookup.
  const auto literal = asio::ip::make_address(split->host, error);
  if (!error) return ListenEndpoint{tcp::endpoint(literal, *port), false};

  tcp::resolver resolver(io);
  const auto results = resolver.resolve(split->host, std::to_string(*port), error);
  if (error || results.empty()) {
    return fail("lookup " + split->host + ": " + (error ? error.message() : "no such host"));
  }
  // Like most servers, prefer the IPv4 address of a name that has both.
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) return ListenEndpoint{entry.endpoint(), false};
  }
  return ListenEndpoint{results.begin()->endpoint(), false};
}

}  // namespace varnel
