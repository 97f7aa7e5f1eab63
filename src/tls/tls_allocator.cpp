#include "tls/tls_allocator.h"

#include <cstdlib>  // defines __GLIBC__ where it is glibc's

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(VARNEL_HAVE_TLS) && defined(__GLIBC__)
#include <openssl/crypto.h>
#endif

namespace varnel {

#if defined(__GLIBC__)
namespace {

// Two blocks per connection in flight is what a busy I/O thread needs;
// past that a block goes back to the heap.
constexpr std::size_t kSparePerThread = 16;

// Any chunk of this usable size serves any block's request, whoever asked
// for it first (a sanitizer's malloc reports other sizes than glibc's, so
// it is learned, not computed).
std::size_t blockUsableSize() {
  static const std::size_t size = [] {
    void* probe = std::malloc(kRecordBlockBytes);
    const std::size_t usable = probe == nullptr ? 0 : malloc_usable_size(probe);
    std::free(probe);
    return usable;
  }();
  return size;
}

// Trivially destructible, so that frees which come after the thread's C++
// destructors have run (OpenSSL's own thread-exit cleanup) still find it,
// closed.
struct SpareBlocks {
  void* blocks[kSparePerThread];
  std::size_t count;
  bool closed;
};
thread_local SpareBlocks spare;

struct SpareBlocksReturner {
  ~SpareBlocksReturner() {
    while (spare.count > 0) std::free(spare.blocks[--spare.count]);
    spare.closed = true;
  }
};
thread_local SpareBlocksReturner returner;

// Frees `memory`, or keeps it when it is a block and the thread has room.
void release(void* memory) {
  if (memory != nullptr && !spare.closed && spare.count < kSparePerThread &&
      malloc_usable_size(memory) == blockUsableSize()) {
    if (spare.count == 0) (void)&returner;  // its destructor frees the spare blocks at thread exit
    spare.blocks[spare.count++] = memory;
    return;
  }
  std::free(memory);
}

#if defined(VARNEL_HAVE_TLS)
// OpenSSL's record buffers are 16 KiB of plain text and the record's
// overhead: anything asked for in that range takes a block.
constexpr std::size_t kLeastRecordBuffer = 16 * 1024;

void* allocateForOpenSsl(std::size_t size, const char*, int) {
  if (size > kLeastRecordBuffer && size <= kRecordBlockBytes) return takeRecordBlock();
  return std::malloc(size);
}
void* reallocateForOpenSsl(void* memory, std::size_t size, const char*, int) { return std::realloc(memory, size); }
void releaseForOpenSsl(void* memory, const char*, int) { release(memory); }
#endif

}  // namespace

void* takeRecordBlock() {
  if (spare.count > 0) return spare.blocks[--spare.count];
  return std::malloc(kRecordBlockBytes);
}

void giveRecordBlock(void* block) { release(block); }

bool installTlsAllocator() {
#if defined(VARNEL_HAVE_TLS)
  if (blockUsableSize() == 0) return false;
  return CRYPTO_set_mem_functions(allocateForOpenSsl, reallocateForOpenSsl, releaseForOpenSsl) == 1;
#else
  return false;
#endif
}

#else

void* takeRecordBlock() { return std::malloc(kRecordBlockBytes); }
void giveRecordBlock(void* block) { std::free(block); }
bool installTlsAllocator() { return false; }

#endif

}  // namespace varnel
