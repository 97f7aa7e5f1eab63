// The proxy's dynamic configuration: one no-cache middleware and one
// maintenance router per enabled record, in list order.
#pragma once

#include <string>
#include <string_view>

#include "domains/domain_list.h"

namespace varnel {

// The fixed start of every document, up to and including "  routers:\n".
extern const std::string_view kDocumentHeader;

// The whole document for the enabled records of the snapshot.
//
// Names and hosts made of ASCII letters, digits, '.', '-' and '_' are written
// as they are. Anything else is quoted so that it cannot change the
// document's structure: the router key and the rule become YAML double-quoted
// scalars, a host holding a backquote is written as a double-quoted string
// inside the rule, and a non-ASCII host is written in its IDNA ASCII form.
std::string renderDocument(const Records& records);

}  // namespace varnel
