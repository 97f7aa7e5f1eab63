#include "document/bypass.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <charconv>

#include "base/text.h"
#include "domains/domain_json.h"

namespace varnel {
namespace {

namespace ip = boost::asio::ip;

// The canonical form of one entry, or the empty text.
std::string canonicalEntry(std::string_view entry) {
  const auto slash = entry.find('/');
  const std::string addressText(entry.substr(0, slash));
  // Zones ("%eth0") and anything but digits, letters, '.' and ':' are no address the proxy reads.
  if (addressText.empty() || addressText.find_first_not_of("0123456789abcdefABCDEF.:") != std::string::npos) return "";
  boost::system::error_code ec;
  const ip::address address = ip::make_address(addressText, ec);
  if (ec) return "";
  if (slash == std::string_view::npos) return address.to_string();

  const std::string_view prefixText = entry.substr(slash + 1);
  unsigned prefix = 0;
  const auto [end, error] = std::from_chars(prefixText.data(), prefixText.data() + prefixText.size(), prefix);
  if (prefixText.empty() || error != std::errc() || end != prefixText.data() + prefixText.size()) return "";
  if (address.is_v4()) {
    if (prefix > 32) return "";
    const ip::network_v4 network(address.to_v4(), static_cast<unsigned short>(prefix));
    if (network.network() != address.to_v4()) return "";  // host bits set
    return network.to_string();
  }
  if (prefix > 128) return "";
  const ip::network_v6 network(address.to_v6(), static_cast<unsigned short>(prefix));
  if (network.network() != address.to_v6()) return "";
  return network.to_string();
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
    std::string canonical = canonicalEntry(entry);
    if (canonical.empty()) {
      std::string message;
      appendJsonString(message, entry);
      return fail(message + " is not an IP address or CIDR range");
    }
    entries.push_back(std::move(canonical));
  }
  return entries;
}

std::string bypassRuleSuffix(const std::vector<std::string>& entries) {
  std::string suffix;
  for (const auto& entry : entries) suffix += " && !ClientIP(`" + entry + "`)";
  return suffix;
}

}  // namespace varnel
