#include "document/document_handler.h"

#include "document/traefik_document.h"
#include "http/body_buffers.h"

namespace varnel {

Response serveDocument(const DomainList& list) {
  const Snapshot snapshot = list.snapshot();  // the lock is held only for this copy
  Response response;
  response.headers.emplace_back("Content-Type", "text/yaml; charset=utf-8");
  response.body = takeBodyBuffer();
  renderDocument(*snapshot, response.body);
  return response;
}

}  // namespace varnel
