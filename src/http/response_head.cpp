/*
 * Builds the whole head as one string: status line, the answer's own headers, the shared header
 * lines, then Date, length and Connection, and the blank line that ends it.
 */
#include "http/response_head.h"

#include <boost/beast/http/status.hpp>

#include "http/http_date.h"

namespace varnel {

std::string responseHead(unsigned version, const Response& response, bool keepAlive) {
  std::string head;
  head.reserve(response.shared ? 160 + response.shared->headerLines.size() : 160);
  head += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  head += std::to_string(response.status);
  head += ' ';
  head += boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(response.status));
  head += "\r\n";
  for (const auto& [name, value] : response.headers) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  // These lines already end in "\r\n" and go in as they are.
  if (response.shared) head += response.shared->headerLines;
  head += "Date: ";
  head += httpDateNow();
  head += "\r\n";
  if (response.status != 304) {
    head += "Content-Length: ";
    head += std::to_string(response.shared ? response.shared->body.size() : response.body.size());
    head += "\r\n";
  }
  // HTTP/1.0 closes by default and HTTP/1.1 stays open, so just the departure from the default is
  // written.
  if (version == 10 && keepAlive) head += "Connection: keep-alive\r\n";
  if (version != 10 && !keepAlive) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

}  // namespace varnel
