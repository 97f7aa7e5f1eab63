// The proxy's dynamic configuration: one no-cache middleware and one
// maintenance router per name, in list order. The first record of a name
// decides (the one the API changes); the name has no router when that
// record is not enabled.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "domains/domain_list.h"

namespace varnel {

// The fixed start of every document, up to and including "  routers:\n".
extern const std::string_view kDocumentHeader;

// Whether the proxy can match the host at all: it refuses a whole rule with
// an empty host, or one that is not ASCII (or holds a control character)
// once in its IDNA form.
bool proxyCanMatch(std::string_view host);

// The whole document for the enabled records of the snapshot.
//
// Names and hosts made of ASCII letters, digits, '.', '-' and '_' are written
// as they are. Anything else is quoted so that it cannot change the
// document's structure: the router key and the rule become YAML double-quoted
// scalars, a host holding a backquote is written as a double-quoted string
// inside the rule, and a non-ASCII host is written in its IDNA ASCII form.
// A host holding a control character is written in double quotes too, since
// the proxy's raw strings drop or refuse some of them.
//
// Hosts the proxy cannot match (empty, or not ASCII once in IDNA form) would
// make it refuse the whole rule: they are left out when any host remains,
// and the names of such sites are added to `hostsLeftOut`.
//
// `ruleSuffix` (see bypassRuleSuffix), when not empty, follows every host
// rule, which then stands in parentheses.
std::string renderDocument(const Records& records);
std::string renderDocument(const Records& records, std::string_view ruleSuffix, std::vector<std::string>& hostsLeftOut);

}  // namespace varnel
