// An operator's own maintenance page: an HTML file with the placeholders
// {{name}}, {{host}}, {{message}}, {{until}} and {{retry_after}}, each put
// in HTML-escaped. Read at start (a file that cannot be read, or that names
// another placeholder, stops the start) and again on SIGHUP and when it
// changes (a bad one keeps the page in use).
//
// Thread-safety: a PageTemplate is immutable. PageTemplateSource may be
// read from any thread while it is reloaded.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_stamp.h"
#include "base/status.h"

namespace varnel {

class PageTemplate {
 public:
  enum class Value { kName, kHost, kMessage, kUntil, kRetryAfter };

  // The error says which placeholder is unknown, or what is wrong.
  static Result<PageTemplate> parse(std::string_view text);

  struct Values {
    std::string name, host, message, until, retryAfter;  // as they are: escaped here
  };
  std::string render(const Values& values) const;

  // Whether the page shows the seconds left, so that it changes each second.
  bool usesRetryAfter() const { return usesRetryAfter_; }

 private:
  struct Piece {
    std::string text;  // put in as it is, before the value
    std::optional<Value> value;
  };
  std::vector<Piece> pieces_;
  bool usesRetryAfter_ = false;
};

// The template in use, from a file, read again on request.
class PageTemplateSource {
 public:
  // Reads the file; the error is the fatal line's reason.
  static Result<std::unique_ptr<PageTemplateSource>> load(std::string path);

  std::shared_ptr<const PageTemplate> current() const;
  // Which template current() gives: higher is newer.
  std::uint64_t generation() const;
  // Reads the file again; a failure keeps the template in use and is returned.
  Status reload();
  // The same, but only when the file's size or time of change differs from
  // the last read; nullopt when neither does.
  std::optional<Status> reloadIfChanged();

 private:
  explicit PageTemplateSource(std::string path) : path_(std::move(path)) {}

  const std::string path_;
  mutable std::mutex mutex_;
  FileStamp stamp_;                              // guarded by mutex_: as last read
  std::shared_ptr<const PageTemplate> current_;  // guarded by mutex_
  std::uint64_t generation_ = 0;                 // guarded by mutex_
};

}  // namespace varnel
