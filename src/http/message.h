// What handlers see of a request and give back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bounds.h"
#include "base/platform.h"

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
  std::string accept;
  std::string host;  // the Host header as sent, port and all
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
  // The body again, held by the kernel: a plain connection sends a large
  // body from there without copying it through the process. Null for small
  // bodies, on a server that speaks TLS (which encrypts from `body`), and
  // where the system has no such copy.
  std::shared_ptr<const platform::KernelCopy> kernelCopy = nullptr;
};

// Bodies smaller than this are sent from memory (see base/bounds.h).
inline constexpr std::size_t kKernelCopyFrom = bounds::kKernelCopyFromBytes;
// For `kernelCopyFrom` below: bodies never get a copy.
inline constexpr std::size_t kNoKernelCopy = SIZE_MAX;

// `entity`, shared, with a kernel copy of its body when the body has at
// least `kernelCopyFrom` bytes (and the system makes one now).
std::shared_ptr<const SharedEntity> shareEntity(SharedEntity entity, std::size_t kernelCopyFrom = kKernelCopyFrom);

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
