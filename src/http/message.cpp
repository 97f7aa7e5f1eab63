/*
 * Builds plain-text error answers and freezes finished bodies for sharing.
 */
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

std::shared_ptr<const SharedEntity> shareEntity(SharedEntity entity, std::size_t kernelCopyFrom) {
  // An empty body gets no kernel copy, even with a threshold of 0. The copy is made now because
  // the shared entity is const.
  if (!entity.body.empty() && entity.body.size() >= kernelCopyFrom) {
    entity.kernelCopy = platform::KernelCopy::of(entity.body);
  }
  return std::make_shared<const SharedEntity>(std::move(entity));
}

}  // namespace varnel
