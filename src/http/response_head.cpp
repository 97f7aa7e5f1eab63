#include "http/response_head.h"

#include <boost/beast/http/status.hpp>

#include "http/http_date.h"

namespace varnel {

std::string responseHead(unsigned version, const Response& response, bool keepAlive, std::size_t contentLength) {
  std::string head;
  head.reserve(160);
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
  head += "Date: ";
  head += httpDateNow();
  head += "\r\nContent-Length: ";
  head += std::to_string(contentLength);
  head += "\r\n";
  if (version == 10 && keepAlive) head += "Connection: keep-alive\r\n";
  if (version != 10 && !keepAlive) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

}  // namespace varnel
