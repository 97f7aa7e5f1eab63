#include "http/route_table.h"

#include "base/contract_texts.h"

namespace varnel {

Handler answering(std::function<Response(const Request&)> answer) {
  return [answer = std::move(answer)](const Request& request, Respond respond) -> Abandon {
    respond(answer(request));
    return {};
  };
}

namespace {

Response internalError() { return plainTextError(500, texts::kInternalError); }

}  // namespace

Abandon dispatch(const Route& route, const Request& request, Respond respond) {
  try {
    return route.handle(request, respond);
  } catch (const std::exception&) {
    // Only resource exhaustion gets here; the connection must survive it.
    respond(internalError());
    return {};
  }
}

}  // namespace varnel
