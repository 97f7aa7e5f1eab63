// Writing whole files, kept abstract so that tests put a fake disk behind
// it: one that is slow, full or missing a folder.
//
// Thread-safety: implementations take calls from any thread at once.
#pragma once

#include <string>
#include <string_view>

#include "base/platform.h"
#include "base/status.h"

namespace varnel {

class FileWriter {
 public:
  virtual ~FileWriter() = default;
  // Replaces the file at `path` with `content`, whole: no reader ever sees
  // it half-written. Never creates folders.
  virtual Status replaceWhole(const std::string& path, std::string_view content) = 0;
  // Whether `path` names a folder that exists now.
  virtual bool isFolder(const std::string& path) = 0;
};

// The real disk.
class DiskFileWriter final : public FileWriter {
 public:
  Status replaceWhole(const std::string& path, std::string_view content) override {
    return platform::writeFileAtomically(path, content);
  }
  bool isFolder(const std::string& path) override { return platform::isFolder(path); }
};

}  // namespace varnel
