/*
 * Serves the key-guarded calls that reload the domain list, add a record to it or switch one on or
 * off. Each route runs the key check first and its handler after. The handlers that take a body
 * decode it and check the name before they touch the list, then edit the record through callbacks
 * that the list runs under its exclusive lock, and these also write the record's file.
 */
#include "http/management_api.h"

#include "base/platform.h"
#include "domains/domain_json.h"
#include "http/query_string.h"

namespace varnel {
namespace {

const Response kOk{};

Response badRequest() { return plainTextError(400, "bad request"); }

// A name becomes part of a file path: it must not leave the folder or cut the path short.
bool isPlainName(const std::string& name) {
  // The length is given because the set holds a NUL, which would end a plain literal early.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

}  // namespace

bool constantTimeEquals(std::string_view given, std::string_view secret) {
  unsigned char difference = given.size() != secret.size() ? 1 : 0;
  const std::size_t secretLength = secret.size();
  for (std::size_t i = 0; i < given.size(); ++i) {
    // An empty secret has no byte to index, and the remainder by zero must not be reached.
    const unsigned char expected = secretLength == 0 ? 0 : static_cast<unsigned char>(secret[i % secretLength]);
    difference |= static_cast<unsigned char>(given[i]) ^ expected;
  }
  return difference == 0;
}

ManagementApi::ManagementApi(DomainList& list, std::string key, std::function<Status()> reload,
                             std::string configDir)
    : list_(list), key_(std::move(key)), reload_(std::move(reload)), configDir_(std::move(configDir)) {}

std::optional<Response> ManagementApi::checkKey(const Request& request) const {
  const std::string given = firstQueryValue(request.rawQuery, "key").value_or("");
  // With no key configured every request is refused; without that test an empty key would equal a
  // missing one.
  if (key_.empty() || !constantTimeEquals(given, key_)) return plainTextError(400, "noa");
  return std::nullopt;
}

Response ManagementApi::refresh(const Request&) const {
  // The reload's own message becomes the body of the 500 answer.
  if (Status status = reload_(); !status.isOk()) return plainTextError(500, status.message());
  return kOk;
}

void ManagementApi::writeFile(const domain& record) const {
  (void)platform::writeFileAtomically(filePath(record.Name), encodeDomain(record));
}

Response ManagementApi::append(const Request& request) const {
  auto decoded = decodeDomain(request.body);
  if (!decoded) return plainTextError(400, decoded.error().message());
  if (decoded->Name.empty() || decoded->Hosts.empty()) return badRequest();
  if (!isPlainName(decoded->Name)) return badRequest();

  // Copied before the record is moved into the call below, because the first callback still needs
  // them when the name is already listed.
  const bool enable = decoded->Enable;
  const std::vector<std::string> hosts = decoded->Hosts;
  list_.changeOrAppend(
      std::move(*decoded),
      [&](domain& existing) {
        // An existing record takes only these two fields from the body; its others stay as they
        // were, and the file gets the merged record.
        existing.Enable = enable;
        existing.Hosts = hosts;
        writeFile(existing);
      },
      [&](const domain& added) { writeFile(added); });
  return kOk;
}

Response ManagementApi::setEnabled(const Request& request, bool enable) const {
  auto decoded = decodeDomain(request.body);
  if (!decoded) return plainTextError(400, decoded.error().message());
  if (!isPlainName(decoded->Name)) return badRequest();
  // Only the name is used from the body; the flag comes from the route. A name that is not listed
  // changes nothing, writes no file and still gets kOk.
  list_.findAndChange(decoded->Name, [&](domain& existing) {
    existing.Enable = enable;
    writeFile(existing);
  });
  return kOk;
}

void ManagementApi::addRoutes(RouteTable& routes) const {
  // An empty result from checkKey admits the request. These lambdas hold `this`, so the object
  // must outlive the route table.
  const auto admit = [this](const Request& request) { return checkKey(request); };
  routes.add(Route{"/api/refresh", admit, [this](const Request& r) { return refresh(r); }, true});
  routes.add(Route{"/api/append", admit, [this](const Request& r) { return append(r); }, true});
  routes.add(Route{"/api/enable", admit, [this](const Request& r) { return enable(r); }, true});
  routes.add(Route{"/api/disable", admit, [this](const Request& r) { return disable(r); }, true});
}

}  // namespace varnel
