// Errors as values.
//
// A Status is either ok or carries a code, a message, and optionally the
// error it wraps, so that callers can print the whole text and still reach
// the cause. Callers decide by the code, never by the text: the texts are
// for people and keep their wording. Statuses are immutable once made and
// safe to copy between threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace varnel {

class Status {
 public:
  enum class Code {
    kOk,
    kFailed,       // what was asked for did not happen
    kUnavailable,  // what it needs (the database) could not be reached at all
  };

  Status() = default;  // ok

  static Status error(std::string message, Code code = Code::kFailed) {
    return Status(code, std::move(message), nullptr);
  }

  // The "prefix%w" form: the text is prefix + cause's text, and the cause
  // is kept; so is its code, unless another is given.
  static Status wrap(std::string_view prefix, const Status& cause) { return wrap(prefix, cause, cause.code()); }
  static Status wrap(std::string_view prefix, const Status& cause, Code code) {
    return Status(code, std::string(prefix) + cause.message(), std::make_shared<Status>(cause));
  }

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  const std::string& message() const { return message_; }
  // The wrapped error, or nullptr.
  const Status* cause() const { return cause_.get(); }

 private:
  Status(Code code, std::string message, std::shared_ptr<Status> cause)
      : code_(code == Code::kOk ? Code::kFailed : code), message_(std::move(message)), cause_(std::move(cause)) {}

  Code code_ = Code::kOk;
  std::string message_;
  std::shared_ptr<const Status> cause_;
};

// The error half of a Result, as returned by a function that failed.
struct Unexpected {
  Status error;
};

inline Unexpected unexpected(Status error) { return Unexpected{std::move(error)}; }
inline Unexpected fail(std::string message) { return Unexpected{Status::error(std::move(message))}; }

// A value or the error that stopped it from being made. The shape of
// std::expected, kept small and our own so that every supported compiler
// and standard library takes it.
template <typename T>
class [[nodiscard]] Result {
 public:
  template <typename U = T, typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                        !std::is_same_v<std::decay_t<U>, Unexpected>>>
  Result(U&& value) : value_(std::in_place, std::forward<U>(value)) {}  // NOLINT: implicit by design
  Result(Unexpected failure) : error_(std::move(failure.error)) {}    // NOLINT: implicit by design

  bool has_value() const { return value_.has_value(); }
  explicit operator bool() const { return has_value(); }

  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

  // The error; only meaningful when there is no value.
  const Status& error() const { return error_; }

 private:
  std::optional<T> value_;
  Status error_;
};

}  // namespace varnel
