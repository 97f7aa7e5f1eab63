// What tells that a file changed without reading it: its size and the time
// of its last change. A file that cannot be looked at has the stamp of none,
// so that its coming back is a change too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <system_error>

namespace varnel {

struct FileStamp {
  std::uintmax_t size = 0;
  std::filesystem::file_time_type changed{};
  bool operator==(const FileStamp&) const = default;
};

inline FileStamp stampOf(const std::filesystem::path& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return {};
  const std::filesystem::file_time_type changed = std::filesystem::last_write_time(path, ec);
  if (ec) return {};
  return {size, changed};
}

}  // namespace varnel
