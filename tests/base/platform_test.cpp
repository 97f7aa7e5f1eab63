// Replacing a file whole, against leftovers of an earlier process; sending
// from a kernel copy.
#include "base/platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#ifdef __linux__
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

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

#ifdef __linux__
// Bytes where an offset sent wrong shows: no two neighbouring bytes alike.
std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return bytes;
}

std::string readExactly(int socket, std::size_t size) {
  std::string got(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(socket, got.data() + done, size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  got.resize(done);
  return got;
}

TEST(KernelCopy, SendsItsBytesFromAnyOffsetAndSaysWhenTheSocketTakesNoMore) {
  const std::string bytes = patterned(1024 * 1024 + 17);
  const auto copy = platform::KernelCopy::of(bytes);
  ASSERT_NE(copy, nullptr);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ASSERT_EQ(::fcntl(pair[0], F_SETFL, O_NONBLOCK), 0);

  for (const auto& [offset, count] : {std::pair<std::size_t, std::size_t>{0, 1}, {1000, 5000}, {bytes.size() - 9, 9}}) {
    const auto sent = copy->sendTo(pair[0], offset, count);
    ASSERT_EQ(sent.error, 0) << offset;
    ASSERT_EQ(sent.bytes, count) << offset;
    EXPECT_EQ(readExactly(pair[1], count), bytes.substr(offset, count)) << offset;
  }

  // A head sent ahead arrives before the copy's bytes, and nothing of it is lost.
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  const auto ahead = platform::KernelCopy::sendAhead(pair[0], head.data(), head.size());
  ASSERT_EQ(ahead.error, 0);
  ASSERT_EQ(ahead.bytes, head.size());
  ASSERT_EQ(copy->sendTo(pair[0], 3, 100).bytes, 100u);
  EXPECT_EQ(readExactly(pair[1], head.size() + 100), head + bytes.substr(3, 100));

  // Nobody reads: the socket fills, and then takes nothing.
  platform::KernelCopy::Sent sent;
  std::size_t total = 0;
  for (int i = 0; i < 10000 && sent.error == 0; ++i) {
    sent = copy->sendTo(pair[0], 0, bytes.size());
    total += sent.bytes;
  }
  EXPECT_GT(total, 0u);
  EXPECT_EQ(sent.error, EAGAIN);
  EXPECT_EQ(sent.bytes, 0u);

  ::close(pair[0]);
  ::close(pair[1]);
  EXPECT_EQ(copy->sendTo(-1, 0, 10).error, EBADF);
  EXPECT_EQ(platform::KernelCopy::sendAhead(-1, head.data(), head.size()).error, EBADF);
}
#else
TEST(KernelCopy, IsNoneWhereTheSystemHasNone) { EXPECT_EQ(platform::KernelCopy::of("bytes"), nullptr); }
#endif

}  // namespace
}  // namespace varnel
