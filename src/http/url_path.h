// Request-target handling: splitting, percent-decoding and clean form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnel {

struct Target {
  std::string path;      // decoded
  std::string rawQuery;  // as sent, without the '?'
};

// Splits an origin-form ("/a?b") or absolute-form ("http://h/a?b") target and
// decodes the path. Nullopt when the target is malformed (no leading slash,
// a bad percent escape).
std::optional<Target> parseTarget(std::string_view target);

// The clean form of a path: one slash between segments, no "." segments,
// ".." resolved, a trailing slash kept (except on "/" itself).
std::string cleanPath(std::string_view path);

// The path percent-encoded for a Location header.
std::string escapePath(std::string_view path);

// A query for a Location header, which holds a URI and so ASCII only: bytes
// above 0x7F percent-encoded, the rest as sent. A server that decodes the
// query reads the same values from either form.
std::string escapeNonAscii(std::string_view query);

}  // namespace varnel
