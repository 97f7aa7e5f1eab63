// Where a request ends must be plain from its head, and read the same by
// us and by anything in front of us; a request that leaves room for doubt
// is refused (RFC 9112, sections 3.2 and 6).
#pragma once

#include <boost/beast/http/fields.hpp>
#include <optional>

#include "http/message.h"

namespace varnel {

// The refusal for a head whose framing is not plain, or nullopt:
//   - a Transfer-Encoding other than exactly one "chunked", or one beside a
//     Content-Length;
//   - a Transfer-Encoding in HTTP/1.0, which has no such framing;
//   - more than one Host, or none in HTTP/1.1 (`version` 11), or one that is
//     not host[:port] (RFC 9110, section 7.2): a name, an IPv4 address or a
//     bracketed IPv6 address, and a port of at most 65535.
std::optional<Response> checkFraming(unsigned version, const boost::beast::http::fields& fields);

}  // namespace varnel
