#include "http/message.h"

namespace varnel {

Response plainTextError(unsigned status, std::string_view message) {
  Response response;
  response.status = status;
  response.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  response.body.assign(message);
  response.body += '\n';
  return response;
}

}  // namespace varnel
