#include "document/bypass.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <charconv>
#include <optional>

#include "base/text.h"
#include "domains/domain_json.h"

namespace varnel {
namespace {

namespace ip = boost::asio::ip;

struct Entry {
  std::string canonical;
  bool everyone = false;  // a range holding every IPv4 or every IPv6 client
};

// One entry in canonical form, or nullopt. An IPv4-mapped address, and a
// range of them (/96 and longer), is written in its IPv4 form: that is how
// Go's IPNet, and so the proxy's ClientIP, reads it (::ffff:0:0/96 holds
// every IPv4 client).
std::optional<Entry> readEntry(std::string_view entry) {
  const auto slash = entry.find('/');
  const std::string addressText(entry.substr(0, slash));
  // Zones ("%eth0") and anything but digits, letters, '.' and ':' are no address the proxy reads.
  if (addressText.empty() || addressText.find_first_not_of("0123456789abcdefABCDEF.:") != std::string::npos) {
    return std::nullopt;
  }
  boost::system::error_code ec;
  ip::address address = ip::make_address(addressText, ec);
  if (ec) return std::nullopt;
  std::optional<unsigned> prefix;
  if (slash != std::string_view::npos) {
    const std::string_view prefixText = entry.substr(slash + 1);
    unsigned value = 0;
    const auto [end, error] = std::from_chars(prefixText.data(), prefixText.data() + prefixText.size(), value);
    if (prefixText.empty() || error != std::errc() || end != prefixText.data() + prefixText.size()) return std::nullopt;
    prefix = value;
  }
  if (address.is_v6() && address.to_v6().is_v4_mapped() && (!prefix || (*prefix >= 96 && *prefix <= 128))) {
    address = ip::make_address_v4(ip::v4_mapped, address.to_v6());
    if (prefix) *prefix -= 96;
  }
  if (!prefix) return Entry{address.to_string()};
  if (address.is_v4()) {
    if (*prefix > 32) return std::nullopt;
    const ip::network_v4 network(address.to_v4(), static_cast<unsigned short>(*prefix));
    if (network.network() != address.to_v4()) return std::nullopt;  // host bits set
    return Entry{network.to_string(), *prefix == 0};
  }
  if (*prefix > 128) return std::nullopt;
  const ip::network_v6 network(address.to_v6(), static_cast<unsigned short>(*prefix));
  if (network.network() != address.to_v6()) return std::nullopt;
  return Entry{network.to_string(), *prefix == 0};
}

}  // namespace

Result<std::vector<std::string>> parseBypass(std::string_view value) {
  std::vector<std::string> entries;
  if (text::trim(value).empty()) return entries;
  std::string_view rest = value;
  bool more = true;
  while (more) {
    more = rest.find(',') != std::string_view::npos;
    const std::string_view entry = text::trim(text::cutAt(rest, ','), " \t");
    auto read = readEntry(entry);
    if (!read || read->everyone) {
      std::string message;
      appendJsonString(message, entry);
      // A bypass for everyone would take every site out of maintenance for every client.
      return fail(message + (read ? " lets every client through" : " is not an IP address or CIDR range"));
    }
    entries.push_back(std::move(read->canonical));
  }
  return entries;
}

std::string bypassRuleSuffix(const std::vector<std::string>& entries) {
  std::string suffix;
  for (const auto& entry : entries) suffix += " && !ClientIP(`" + entry + "`)";
  return suffix;
}

}  // namespace varnel
