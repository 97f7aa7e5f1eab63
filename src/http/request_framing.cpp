#include "http/request_framing.h"

#include <boost/beast/core/string.hpp>
#include <string_view>

#include "http/header_lists.h"

namespace varnel {

std::optional<Response> checkFraming(unsigned version, const boost::beast::http::fields& fields) {
  namespace http = boost::beast::http;
  const auto hosts = fields.count(http::field::host);
  if (hosts > 1 || (hosts == 0 && version >= 11)) return plainTextError(400, "400 Bad Request");

  int codings = 0;
  bool chunkedAlone = true;
  const auto [first, last] = fields.equal_range(http::field::transfer_encoding);
  for (auto it = first; it != last; ++it) {
    forEachListElement(it->value(), [&](std::string_view coding) {
      ++codings;
      chunkedAlone = chunkedAlone && boost::beast::iequals(coding, "chunked");
    });
  }
  const bool hasField = first != last;
  if (hasField && (codings != 1 || !chunkedAlone)) return plainTextError(400, "400 Bad Request");
  // Both framings at once is how requests are smuggled past a proxy that
  // reads the other one (RFC 9112, section 6.3).
  if (hasField && fields.count(http::field::content_length) > 0) return plainTextError(400, "400 Bad Request");
  return std::nullopt;
}

}  // namespace varnel
