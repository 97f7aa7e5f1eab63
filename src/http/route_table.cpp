#include "http/route_table.h"

#include <boost/asio/post.hpp>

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

Abandon dispatch(const Route& route, const Request& request, const boost::asio::any_io_executor& workers,
                 Respond respond) {
  if (route.runs != Runs::kOnWorkers) {
    try {
      return route.handle(request, respond);
    } catch (const std::exception&) {
      // Only resource exhaustion gets here; the connection must survive it.
      respond(internalError());
      return {};
    }
  }
  boost::asio::post(workers, [&route, request, respond = std::move(respond)] {
    try {
      route.handle(request, respond);
    } catch (const std::exception&) {
      respond(internalError());
    }
  });
  return {};
}

}  // namespace varnel
