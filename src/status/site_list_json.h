// The list of sites as the status page shows it: a JSON object made once
// per version of the list, like the proxy's document.
//
//   {"sites":[{"name":"shop.example.com",
//              "hosts":[{"host":"bücher.example","ascii":"xn--bcher-kva.example"},
//                       {"host":"","unmatchable":true}],
//              "enable":true,"tls":false,"shadowed":true}, ...]}
//
// Every record, in list order. "ascii" is the host's IDNA form, given only
// where it differs; "unmatchable" marks a host the proxy cannot match (left
// out of the rule when another host remains); "shadowed" marks a record
// whose name an earlier record has, which therefore decides nothing. The
// optional members are left out when false or the same. Strings are escaped
// as in every JSON the service writes, "<", ">" and "&" included.
#pragma once

#include <string>
#include <vector>

#include "document/rendered_document.h"
#include "domains/domain_list.h"

namespace varnel {

std::string renderSiteList(const Records& records);

// The form for a DocumentHandler: application/json, not to be sniffed.
DocumentForm siteListForm(std::size_t kernelCopyFrom = kKernelCopyFrom);

}  // namespace varnel
