#include "tls/tls_allocator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace varnel {
namespace {

TEST(RecordBlocks, AGivenBlockIsTakenAgainOnItsThreadAndOthersAreFreed) {
  std::thread([] {
    char* block = static_cast<char*>(takeRecordBlock());
    ASSERT_NE(block, nullptr);
    std::memset(block, 'x', kRecordBlockBytes);  // the whole block is usable
    giveRecordBlock(block);
#if defined(__GLIBC__)
    EXPECT_EQ(takeRecordBlock(), block);  // kept, not freed
#else
    block = static_cast<char*>(takeRecordBlock());
#endif
    // Memory of another size is freed, never handed out as a block (the
    // small chunk sits in malloc's own cache meanwhile).
    void* small = std::malloc(100);
    giveRecordBlock(small);
    void* next = takeRecordBlock();
    EXPECT_NE(next, small);
    giveRecordBlock(next);
    giveRecordBlock(nullptr);
    giveRecordBlock(block);
    // Leaving the thread frees the blocks it kept (the leak checker sees any that stay).
  }).join();
}

}  // namespace
}  // namespace varnel
