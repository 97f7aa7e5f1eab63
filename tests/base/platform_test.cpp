// Replacing a file whole, against leftovers of an earlier process.
#include "base/platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/service_process.h"

namespace varnel {
namespace {

using testing::readFile;

TEST(WriteFileAtomically, LeftoversOfAnEarlierProcessNeverBlockAWrite) {
  // A process with the same id (every start of a container) stopped during
  // writes: its temporary files hold the names this one tries first.
  const std::string dir = testing::makeTempDir();
  const std::string target = dir + "/shop.example.com.json";
  std::vector<std::string> leftovers;
  for (int i = 0; i < 3; ++i) {
    leftovers.push_back(platform::nextTemporaryPath(target));
    std::ofstream(leftovers.back()) << "half-written " << i;
    ASSERT_TRUE(platform::writeFileAtomically(target, "round " + std::to_string(i)).ok());
    EXPECT_EQ(readFile(target), "round " + std::to_string(i));
  }
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  // Another process's files are left as they were; nothing else is left.
  for (std::size_t i = 0; i < leftovers.size(); ++i) EXPECT_EQ(readFile(leftovers[i]), "half-written " + std::to_string(i));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 4);
  std::filesystem::remove_all(dir);
}

TEST(WriteFileAtomically, AMissingFolderFailsWithItsReason) {
  const Status status = platform::writeFileAtomically("/nonexistent-varnel-folder/a.json", "{}");
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.message().find("No such file or directory"), std::string::npos) << status.message();
}

}  // namespace
}  // namespace varnel
