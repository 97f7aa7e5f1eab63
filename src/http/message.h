// What handlers see of a request and give back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnel {

struct Request {
  std::string method;
  std::string path;      // percent-decoded, in clean form
  std::string rawQuery;  // after the first '?', as sent
  std::string body;      // empty until the body is read
  // The headers that choose between representations, as sent (several
  // fields joined with ", ").
  std::string acceptEncoding;
  std::string ifNoneMatch;
  std::string authorization;
  std::string peer;  // the client's address, for log lines
};

// Header lines and a body made once and shared by many answers: written
// without a copy, and kept alive by each answer until it is written.
struct SharedEntity {
  std::string headerLines;  // each "Name: value\r\n"
  std::string body;
  // For a resource that changes, the order in which its entities were made
  // (larger is newer); 0 for one that does not. Answers still holding an
  // older generation than the newest are what slow readers can pile up, and
  // the server bounds the memory they pin.
  std::uint64_t generation = 0;
};

struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, its header lines follow `headers` and its body is sent in
  // place of `body`.
  std::shared_ptr<const SharedEntity> shared;
};

// The plain-text error answer: the message and a newline, marked as text.
Response plainTextError(unsigned status, std::string_view message);

}  // namespace varnel
