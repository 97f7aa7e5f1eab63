/*
 * Decides from the version and the header fields whether a request head leaves its host and the
 * end of its body in no doubt. checkFraming looks at Host first, handing its value to isHostField,
 * which splits off the port and has isRegName and isPort check the parts. It then goes through the
 * transfer codings. The first rule broken gives a 400 answer.
 */
#include "http/request_framing.h"

#include <boost/asio/ip/address_v6.hpp>
#include <cctype>
#include <string_view>

#include "base/contract_texts.h"
#include "base/text.h"
#include "http/header_lists.h"

namespace varnel {
namespace {

// RFC 3986's reg-name, which covers IPv4 addresses too: unreserved
// characters, sub-delimiters and percent escapes.
bool isRegName(std::string_view host) {
  for (std::size_t i = 0; i < host.size(); ++i) {
    const char c = host[i];
    if (std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos) {
      continue;
    }
    // The bound makes sure that both hex digits exist: in "a%4" i is 1 and 3 < 3 fails, so the
    // cut-off escape is refused.
    if (c == '%' && i + 2 < host.size() && std::isxdigit(static_cast<unsigned char>(host[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(host[i + 2]))) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

bool isPort(std::string_view port) {
  // At most five digits keep the sum at 99999 or less, so it cannot overflow before the range
  // check. An empty port passes, as in "example:".
  if (port.size() > 5) return false;
  unsigned value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

bool isHostField(std::string_view value) {
  std::string_view host = value;
  std::string_view port;
  bool hasPort = false;
  if (value.starts_with('[')) {
    const auto close = value.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view literal = value.substr(1, close - 1);
    // Keeps out a zone, as in "fe80::1%1", which make_address_v6 would accept.
    if (literal.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) return false;
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address_v6(std::string(literal), ec);
    if (ec) return false;
    const std::string_view after = value.substr(close + 1);
    if (!after.empty() && after.front() != ':') return false;
    hasPort = !after.empty();
    port = hasPort ? after.substr(1) : after;
    // The address is already checked; an empty host passes isRegName below, which leaves the port
    // to decide.
    host = {};
  } else if (const auto colon = value.rfind(':'); colon != std::string_view::npos) {
    // Split at the last colon, an unbracketed "::1" leaves ":" as its host, which isRegName
    // refuses.
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
    hasPort = true;
  }
  return isRegName(host) && (!hasPort || isPort(port));
}

}  // namespace

std::optional<Response> checkFraming(unsigned version, const boost::beast::http::fields& fields) {
  namespace http = boost::beast::http;
  const auto hosts = fields.count(http::field::host);
  if (hosts > 1 || (hosts == 0 && version >= 11)) return plainTextError(400, texts::kBadRequest);
  if (hosts == 1 && !isHostField(fields[http::field::host])) return plainTextError(400, texts::kBadRequest);

  // Counted over all the fields together: two fields of "chunked" make 2, as does "gzip, chunked",
  // and an empty field makes 0. Each of these is refused below, where exactly 1 is required.
  int codings = 0;
  bool chunkedAlone = true;
  const auto [first, last] = fields.equal_range(http::field::transfer_encoding);
  for (auto it = first; it != last; ++it) {
    forEachListElement(it->value(), [&](std::string_view coding) {
      ++codings;
      chunkedAlone = chunkedAlone && text::equalsIgnoringAsciiCase(coding, "chunked");
    });
  }
  const bool hasField = first != last;
  if (hasField && version < 11) return plainTextError(400, texts::kBadRequest);
  if (hasField && (codings != 1 || !chunkedAlone)) return plainTextError(400, texts::kBadRequest);
  // Both framings at once is how requests are smuggled past a proxy that
  // reads the other one (RFC 9112, section 6.3).
  if (hasField && fields.count(http::field::content_length) > 0) return plainTextError(400, texts::kBadRequest);
  return std::nullopt;
}

}  // namespace varnel
