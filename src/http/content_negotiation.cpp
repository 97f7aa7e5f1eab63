/*
 * Reads Accept, Accept-Encoding and If-None-Match values as comma-separated lists and boils each
 * down to one yes or no. For the first two, the name of an element is cut off at its first ';' and
 * what is left goes on to a q parser: weightOf where weights are compared, weightAboveZero where
 * only zero matters. Nothing is kept between calls, and the views all point into the caller's
 * text.
 */
#include "http/content_negotiation.h"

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
    // Any character other than '0' and '.' makes the weight count as above zero: "0.5" passes for
    // its 5, while "0.00" and an empty value do not.
    return value.find_first_not_of("0.") != std::string_view::npos;
  }
  return true;
}

// The q parameter of a media range, 1 without one; -1 when it does not read.
double weightOf(std::string_view parameters) {
  while (!parameters.empty()) {
    const std::string_view parameter = trimOptionalSpace(text::cutAt(parameters, ';'));
    if (parameter.size() < 2 || (parameter[0] != 'q' && parameter[0] != 'Q') || parameter[1] != '=') continue;
    const std::string_view value = trimOptionalSpace(parameter.substr(2));
    double weight = 0;
    double scale = 1;
    bool point = false;
    for (const char c : value) {
      if (c == '.' && !point) {
        point = true;
      } else if (c >= '0' && c <= '9') {
        if (point) {
          scale /= 10;
          // Each digit after the point weighs a tenth of the one before: "0.25" is 2 * 0.1 + 5 *
          // 0.01.
          weight += (c - '0') * scale;
        } else {
          weight = weight * 10 + (c - '0');
        }
      } else {
        // A second point ends up here too, so "0.5.1" does not read.
        return -1;
      }
    }
    return weight > 1 ? 1 : weight;
  }
  return 1;
}

// The weight an Accept value gives `type`/`subtype`: that of the most
// specific range that matches, or 0 when none does.
double weightFor(std::string_view accept, std::string_view type, std::string_view subtype) {
  int bestSpecificity = -1;
  double weight = 0;
  forEachListElement(accept, [&](std::string_view element) {
    const std::string_view range = trimOptionalSpace(text::cutAt(element, ';'));
    std::string_view rangeType = range;
    // Sets rangeType as a side effect, so it has to run before the types are compared. Without a
    // slash the subtype stays empty, and a bare "*" matches nothing.
    const std::string_view rangeSubtype = [&] {
      const auto slash = range.find('/');
      if (slash == std::string_view::npos) return std::string_view();
      rangeType = range.substr(0, slash);
      return range.substr(slash + 1);
    }();
    const bool typeMatches = text::equalsIgnoringAsciiCase(rangeType, type);
    int specificity = -1;
    if (typeMatches && text::equalsIgnoringAsciiCase(rangeSubtype, subtype)) specificity = 2;
    else if (typeMatches && rangeSubtype == "*") specificity = 1;
    else if (rangeType == "*" && rangeSubtype == "*") specificity = 0;
    const double given = weightOf(element);
    if (specificity > bestSpecificity && given >= 0) {
      bestSpecificity = specificity;
      weight = given;
    }
  });
  return weight;
}

}  // namespace

bool prefersJson(std::string_view accept) {
  return weightFor(accept, "application", "json") > weightFor(accept, "text", "html");
}

bool acceptsGzip(std::string_view acceptEncoding) {
  bool gzipNamed = false;
  bool gzipAllowed = false;
  bool anyAllowed = false;
  forEachListElement(acceptEncoding, [&](std::string_view element) {
    const std::string_view coding = trimOptionalSpace(text::cutAt(element, ';'));
    const bool allowed = weightAboveZero(element);
    if (text::equalsIgnoringAsciiCase(coding, "gzip") || text::equalsIgnoringAsciiCase(coding, "x-gzip")) {
      gzipNamed = true;
      gzipAllowed = gzipAllowed || allowed;
    } else if (coding == "*") {
      anyAllowed = allowed;
    }
  });
  // A named gzip overrules "*" wherever it stands in the list: "gzip;q=0, *" comes out false.
  return gzipNamed ? gzipAllowed : anyAllowed;
}

bool etagMatches(std::string_view ifNoneMatch, std::string_view etag) {
  bool matched = false;
  forEachListElement(ifNoneMatch, [&](std::string_view tag) {
    // Only the listed tag loses its W/ prefix, so `etag` has to come without one to match.
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    matched = matched || tag == "*" || tag == etag;
  });
  return matched;
}

}  // namespace varnel
