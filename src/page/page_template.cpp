/*
 * Parsing cuts a page into pieces, each a literal text with at most one value after it, so
 * rendering is a single pass of appends that meets no unknown placeholder. A reload reads and
 * parses without the lock, then swaps in the template and raises the generation together, only
 * when all of it succeeded. A reader therefore waits for no disk, and a template it already holds
 * outlives the swap. load() goes through the same reload, so a source it hands out has a template.
 */
#include "page/page_template.h"

#include <fstream>
#include <optional>

#include "base/bounds.h"
#include "base/platform.h"
#include "page/page_text.h"

namespace varnel {
namespace {

std::optional<PageTemplate::Value> valueNamed(std::string_view name) {
  if (name == "name") return PageTemplate::Value::kName;
  if (name == "host") return PageTemplate::Value::kHost;
  if (name == "message") return PageTemplate::Value::kMessage;
  if (name == "until") return PageTemplate::Value::kUntil;
  if (name == "retry_after") return PageTemplate::Value::kRetryAfter;
  return std::nullopt;
}

}  // namespace

// For example, "Hi {{name}}!" becomes the pieces {"Hi ", kName} and {"!", none}.
Result<PageTemplate> PageTemplate::parse(std::string_view text) {
  PageTemplate out;
  std::string pending;
  while (!text.empty()) {
    const auto open = text.find("{{");
    if (open == std::string_view::npos) {
      pending += text;
      break;
    }
    pending += text.substr(0, open);
    text.remove_prefix(open + 2);
    const auto close = text.find("}}");
    if (close == std::string_view::npos) return fail("a \"{{\" without its \"}}\"");
    // Matched exactly, so "{{ name }}" with its spaces is an unknown placeholder.
    const std::string_view name = text.substr(0, close);
    const auto value = valueNamed(name);
    if (!value) {
      // A stray "{{" may find its "}}" much later in the page; the cut keeps that stretch out of
      // the error.
      const std::string shown(name.substr(0, 40));
      return fail("unknown placeholder {{" + shown +
                  "}} (known: {{name}}, {{host}}, {{message}}, {{until}}, {{retry_after}})");
    }
    out.usesRetryAfter_ |= *value == Value::kRetryAfter;
    out.pieces_.push_back(Piece{std::move(pending), value});
    // A moved-from string has no specified content, so it is emptied before the next text is
    // added.
    pending.clear();
    text.remove_prefix(close + 2);
  }
  // Holds what follows the last placeholder; an empty page still gets this one piece, with empty
  // text.
  out.pieces_.push_back(Piece{std::move(pending), std::nullopt});
  return out;
}

std::string PageTemplate::render(const Values& values) const {
  std::string out;
  for (const Piece& piece : pieces_) {
    out += piece.text;
    if (!piece.value) continue;
    switch (*piece.value) {
      case Value::kName: out += htmlText(values.name); break;
      case Value::kHost: out += htmlText(values.host); break;
      case Value::kMessage: out += htmlMessage(values.message); break;
      case Value::kUntil: out += htmlText(values.until); break;
      case Value::kRetryAfter: out += htmlText(values.retryAfter); break;
    }
  }
  return out;
}

Result<std::unique_ptr<PageTemplateSource>> PageTemplateSource::load(std::string path) {
  std::unique_ptr<PageTemplateSource> source(new PageTemplateSource(std::move(path)));
  if (Status status = source->reload(); !status.ok()) return unexpected(status);
  return source;
}

std::shared_ptr<const PageTemplate> PageTemplateSource::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

std::uint64_t PageTemplateSource::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

Status PageTemplateSource::reload() {
  const std::filesystem::path path = platform::fileSystemPath(path_);
  {
    // Taken before the read: a file changed while it is read is read again.
    const FileStamp stamp = stampOf(path);
    std::lock_guard lock(mutex_);
    // Kept even when the read or parse below fails, so a bad file is tried once per change and not
    // at every look.
    stamp_ = stamp;
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) return Status::error("cannot read " + path_);
  // One byte past the bound tells a file too large without reading the
  // rest of it, which for a device may never end.
  std::string read(bounds::kPageTemplateBytes + 1, '\0');
  file.read(read.data(), static_cast<std::streamsize>(read.size()));
  // A file shorter than the buffer sets the fail and end bits as a matter of course, so only bad()
  // tells a read error here.
  if (file.bad()) return Status::error("cannot read " + path_);
  read.resize(static_cast<std::size_t>(file.gcount()));
  if (read.size() > bounds::kPageTemplateBytes) return Status::error(path_ + " is larger than 1 MiB");
  auto parsed = PageTemplate::parse(read);
  if (!parsed) return Status::error(path_ + ": " + parsed.error().message());
  auto made = std::make_shared<const PageTemplate>(std::move(*parsed));
  std::lock_guard lock(mutex_);
  current_ = std::move(made);
  ++generation_;
  return Status();
}

std::optional<Status> PageTemplateSource::reloadIfChanged() {
  const FileStamp now = stampOf(platform::fileSystemPath(path_));
  {
    std::lock_guard lock(mutex_);
    if (now == stamp_) return std::nullopt;
  }
  // Called with the lock released, since reload() takes the same mutex, which is not recursive.
  return reload();
}

}  // namespace varnel
