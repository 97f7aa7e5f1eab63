/*
 * Turns a request target into a decoded path and a raw query, reduces a path to its clean form,
 * and encodes both parts again for output. Decoding and cleaning are separate steps: parseTarget
 * leaves dot segments in place, so a caller that needs them resolved passes its path on to
 * cleanPath.
 */
#include "http/url_path.h"

#include <algorithm>
#include <vector>

#include "base/hex.h"
#include "base/percent.h"
#include "base/text.h"

namespace varnel {
std::optional<Target> parseTarget(std::string_view target) {
  // Absolute form: drop the scheme and the authority.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() &&
        std::equal(scheme.begin(), scheme.end(), target.begin(),
                   [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b + 32 : b); })) {
      target.remove_prefix(scheme.size());
      const auto slash = target.find_first_of("/?");
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      if (!target.empty() && target[0] == '?') return Target{"/", std::string(target.substr(1))};
      break;
    }
  }
  if (target.empty() || target[0] != '/') return std::nullopt;
  Target result;
  std::string_view rawPath = target;
  // Split before decoding: an escaped "%3F" stays part of the path instead of starting the query.
  if (const auto question = target.find('?'); question != std::string_view::npos) {
    rawPath = target.substr(0, question);
    result.rawQuery = std::string(target.substr(question + 1));
  }
  auto decoded = percentDecode(rawPath, false);
  if (!decoded) return std::nullopt;
  result.path = std::move(*decoded);
  return result;
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted = path[0] == '/' ? std::string(path) : "/" + std::string(path);

  // These views point into `rooted`, which must stay alive and unchanged until `clean` is built.
  std::vector<std::string_view> segments;
  std::string_view rest = rooted;
  while (!rest.empty()) {
    const std::string_view segment = text::cutAt(rest, '/');
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // At the root ".." is dropped: "/../a" gives "/a", and "/a/b/../c/" gives "/a/c/".
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string clean;
  for (const auto segment : segments) {
    clean += '/';
    clean += segment;
  }
  if (clean.empty()) return "/";
  if (rooted.back() == '/') clean += '/';
  return clean;
}

namespace {

// Every byte that `keep` refuses as %XX, upper-case.
template <typename Keep>
std::string percentEncode(std::string_view text, Keep keep) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (keep(c)) {
      out += c;
    } else {
      out += '%';
      // Without the cast, a byte above 0x7F could be sign-extended where char is signed.
      hex::append(out, static_cast<unsigned char>(c), 2, hex::Case::kUpper);
    }
  }
  return out;
}

}  // namespace

std::string escapePath(std::string_view path) {
  return percentEncode(path, [](char c) {
    // '%' and '?' are not kept, so this takes a decoded path; an escaped one would be encoded
    // twice.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_.~$&+,/:;=@").find(c) != std::string_view::npos;
  });
}

std::string escapeNonAscii(std::string_view query) {
  // '%' passes through, so escapes already in the query are not doubled.
  return percentEncode(query, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace varnel
