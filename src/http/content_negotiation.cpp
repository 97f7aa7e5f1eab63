#include "http/content_negotiation.h"

#include <boost/beast/core/string.hpp>

#include "base/text.h"
#include "http/header_lists.h"

namespace varnel {
namespace {

// The weight of one Accept-Encoding element ("gzip;q=0.5"): 1 without a
// q parameter, 0 for a q that reads as zero ("0", "0.0", "0.000").
bool weightAboveZero(std::string_view parameters) {
  while (!parameters.empty()) {
    const std::string_view parameter = trimOptionalSpace(text::cutAt(parameters, ';'));
    if (parameter.size() < 2 || (parameter[0] != 'q' && parameter[0] != 'Q') || parameter[1] != '=') continue;
    const std::string_view value = trimOptionalSpace(parameter.substr(2));
    return value.find_first_not_of("0.") != std::string_view::npos;
  }
  return true;
}

}  // namespace

bool acceptsGzip(std::string_view acceptEncoding) {
  bool gzipNamed = false;
  bool gzipAllowed = false;
  bool anyAllowed = false;
  forEachListElement(acceptEncoding, [&](std::string_view element) {
    const std::string_view coding = trimOptionalSpace(text::cutAt(element, ';'));
    const bool allowed = weightAboveZero(element);
    if (boost::beast::iequals(coding, "gzip") || boost::beast::iequals(coding, "x-gzip")) {
      gzipNamed = true;
      gzipAllowed = gzipAllowed || allowed;
    } else if (coding == "*") {
      anyAllowed = allowed;
    }
  });
  return gzipNamed ? gzipAllowed : anyAllowed;
}

bool etagMatches(std::string_view ifNoneMatch, std::string_view etag) {
  bool matched = false;
  forEachListElement(ifNoneMatch, [&](std::string_view tag) {
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    matched = matched || tag == "*" || tag == etag;
  });
  return matched;
}

}  // namespace varnel
