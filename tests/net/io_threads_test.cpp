// A connection keeps no strand: its handlers are kept in order only because
// everything on its executor runs on one thread. These tests hold that
// contract, and the dealing of executors to threads in turn.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "net/io_threads.h"

namespace varnel {
namespace {

TEST(IoThreads, EachExecutorRunsOnOneThreadAndThreadsAreDealtInTurn) {
  IoThreads threads(2);
  std::thread io([&] { threads.run(); });

  constexpr int kExecutors = 4;
  constexpr int kTasks = 200;
  std::vector<IoThreads::Executor> executors;
  for (int i = 0; i < kExecutors; ++i) executors.push_back(threads.nextExecutor());
  // Each slot is written only by the tasks of its executor: if two threads
  // ran one executor's tasks, ThreadSanitizer would see the race.
  std::vector<std::vector<std::thread::id>> ranOn(kExecutors);
  std::vector<int> outOfOrder(kExecutors, 0);
  std::vector<int> last(kExecutors, -1);
  std::atomic<int> done{0};
  std::atomic<int> notOwnThread{0};
  for (int task = 0; task < kTasks; ++task) {
    for (int e = 0; e < kExecutors; ++e) {
      boost::asio::post(executors[e], [&, e, task] {
        ranOn[e].push_back(std::this_thread::get_id());
        if (task != last[e] + 1) ++outOfOrder[e];
        last[e] = task;
        if (!executors[e].running_in_this_thread()) ++notOwnThread;
        done.fetch_add(1, std::memory_order_release);
      });
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (done.load(std::memory_order_acquire) < kExecutors * kTasks && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  threads.stop();
  io.join();

  ASSERT_EQ(done.load(), kExecutors * kTasks);
  EXPECT_EQ(notOwnThread.load(), 0);
  for (int e = 0; e < kExecutors; ++e) {
    ASSERT_EQ(ranOn[e].size(), static_cast<std::size_t>(kTasks));
    for (const auto& id : ranOn[e]) EXPECT_EQ(id, ranOn[e].front()) << "executor " << e;
    EXPECT_EQ(outOfOrder[e], 0) << "executor " << e;
  }
  // Dealt in turn over the two threads: the first and third share one, the
  // second and fourth the other.
  EXPECT_NE(ranOn[0].front(), ranOn[1].front());
  EXPECT_EQ(ranOn[0].front(), ranOn[2].front());
  EXPECT_EQ(ranOn[1].front(), ranOn[3].front());
  EXPECT_FALSE(executors[1].running_in_this_thread());
}

#ifdef __linux__
std::size_t openDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Every thread's context holds what it needs to wait for sockets (an epoll
// and two more descriptors) from the start: a thread's first connection,
// which may come past the open-file limit, costs that connection's socket
// alone. Made then, the context's own descriptors could not be had, and
// the process ended.
TEST(IoThreads, EveryContextIsReadyAtStartAndASocketCostsOneDescriptor) {
  const std::size_t before = openDescriptors();
  IoThreads threads(4);
  const std::size_t made = openDescriptors();
  EXPECT_GE(made - before, 4u);
  std::vector<IoThreads::Socket> sockets;
  for (int i = 0; i < 4; ++i) {
    sockets.emplace_back(threads.nextExecutor());
    sockets.back().open(boost::asio::ip::tcp::v4());
    EXPECT_EQ(openDescriptors(), made + sockets.size()) << "socket " << i;
  }
}
#endif

}  // namespace
}  // namespace varnel
