// The maintenance page's match of a request's Host against the sites'
// hosts: the input is a site's host, a newline, and the Host header. Any
// input gets a 503 whose page names the site only when the two compare
// equal, or equal but for a trailing dot on one of them, as the proxy's Host
// rule matches, and nothing of the input but as escaped text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "domains/domain_list.h"
#include "page/maintenance_page.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  const std::string siteHost(input.substr(0, newline == std::string_view::npos ? 0 : newline));
  const std::string header(newline == std::string_view::npos ? input : input.substr(newline + 1));

  varnel::DomainList list;
  varnel::Records records = varnel::DomainList::startNew();
  records.push_back(std::make_shared<const varnel::Domain>(varnel::Domain{"fuzzed", {siteHost}, true, false}));
  list.replace(records);
  const varnel::MaintenancePage page(list, nullptr, [] { return varnel::UtcTime(); });
  varnel::Request request;
  request.host = header;
  const varnel::Response answer = page.answer(request);
  if (answer.status != 503 || !answer.shared || answer.shared->body.empty()) std::abort();

  const std::string siteKey = varnel::MaintenancePage::hostKey(siteHost);
  const std::string requestKey = varnel::MaintenancePage::hostKey(header);
  const bool named = answer.shared->body.find("<h1>fuzzed is in maintenance</h1>") != std::string::npos;
  const std::string maintenanceKey = varnel::MaintenancePage::hostKey(varnel::maintenanceHost);
  // The key the two meet under: that is what must name a host, and not the maintenance host.
  const std::string* met = siteKey == requestKey || requestKey == siteKey + "." ? &siteKey
                           : siteKey == requestKey + "."                        ? &requestKey
                                                                                : nullptr;
  const bool matches = met && !met->empty() && *met != maintenanceKey;
  if (named != matches) std::abort();
  if (answer.shared->body.find("<script") != std::string::npos) std::abort();
  return 0;
}
