// Errors as values.
//
// A Status is either ok or carries a message, and optionally the error it
// wraps, so that callers can print the whole text and still reach the cause.
// Statuses are immutable once made and safe to copy between threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace varnel {

class Status {
 public:
  Status() = default;  // ok

  static Status ok() { return Status(); }
  static Status error(std::string message) { return Status(std::move(message), nullptr); }

  // The "prefix%w" form: the text is prefix + cause's text, and the cause is kept.
  static Status wrap(std::string_view prefix, const Status& cause) {
    return Status(std::string(prefix) + cause.message(), std::make_shared<Status>(cause));
  }

  bool isOk() const { return !failed_; }
  explicit operator bool() const { return failed_; }  // true when there is an error
  const std::string& message() const { return message_; }
  // The wrapped error, or nullptr.
  const Status* cause() const { return cause_.get(); }

 private:
  Status(std::string message, std::shared_ptr<Status> cause)
      : failed_(true), message_(std::move(message)), cause_(std::move(cause)) {}

  bool failed_ = false;
  std::string message_;
  std::shared_ptr<const Status> cause_;
};

// A value or the error that stopped it from being made.
template <typename T>
using Result = std::expected<T, Status>;

inline std::unexpected<Status> fail(std::string message) {
  return std::unexpected(Status::error(std::move(message)));
}

}  // namespace varnel
