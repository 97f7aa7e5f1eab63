// The handler of the proxy's configuration document.
#pragma once

#include "domains/domain_list.h"
#include "http/route_table.h"

namespace varnel {

// Answers every request with the document for the list as it is now.
Response serveDocument(const DomainList& list);

}  // namespace varnel
