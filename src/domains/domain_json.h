// The JSON form of a domain record: request bodies in, per-site files out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "domains/domain.h"

namespace varnel {

// The indented form: members "name", "hosts", "enable", "tls" in that order,
// one space per level, no newline at the end. Strings escape quotes,
// backslashes, control characters, "<", ">", "&", U+2028 and U+2029; bytes
// that are not valid UTF-8 become U+FFFD.
std::string encodeDomain(const Domain& record);

// Reads the first JSON value of `body` into a fresh record and ignores what
// follows. Keys match fields regardless of case; a later duplicate wins; null
// leaves a name or flag as it is and empties the hosts; a body of null is the
// empty record. The error message is meant for the operator who sent the body.
Result<Domain> decodeDomain(std::string_view body);

// A change's body: the record as above, and the change's end ("until", an
// RFC 3339 time) and message, as given; each a string or null.
struct ChangeRequest {
  Domain site;
  std::optional<std::string> until;
  std::optional<std::string> message;
};
Result<ChangeRequest> decodeChangeRequest(std::string_view body);

// Appends `text` as a JSON string with the escapes above.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace varnel
