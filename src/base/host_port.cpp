/*
 * Splits an address into host and port without judging either: both may be empty, and "host:" has
 * an empty port where "host" has none. A leading bracket decides the path, since colons inside
 * brackets belong to the host.
 */
#include "base/host_port.h"

namespace varnel {

Result<HostPort> splitHostPort(std::string_view text) {
  HostPort split;
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    split.host = std::string(text.substr(1, close - 1));
    const std::string_view after = text.substr(close + 1);
    if (after.empty()) return split;
    if (after[0] != ':') return fail("unexpected text after ']' in address");
    split.port = std::string(after.substr(1));
    return split;
  }
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) {
    split.host = std::string(text);
    return split;
  }
  // An IPv6 address without brackets, such as "::1", is refused here.
  if (text.find(':', colon + 1) != std::string_view::npos) return fail("too many colons in address");
  split.host = std::string(text.substr(0, colon));
  split.port = std::string(text.substr(colon + 1));
  return split;
}

}  // namespace varnel
