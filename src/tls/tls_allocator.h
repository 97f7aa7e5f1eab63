// Where OpenSSL's record buffers, and the TLS stream's own, come from.
//
// With SSL_MODE_RELEASE_BUFFERS, OpenSSL takes a record buffer of about
// 17 KiB for each read and each write of a connection and gives it back as
// the call ends: that is what keeps an idle connection small, but it asks
// the heap for 17 KiB twice per request. After many connections have come
// and gone the heap is full of small holes, and glibc's malloc then spends
// much of the process's time finding room for each buffer. So each thread
// keeps a few blocks of that size, and record buffers come from there;
// everything else OpenSSL asks for goes to malloc as before.
#pragma once

#include <cstddef>

namespace varnel {

// Holds one TLS record's plain text and its overhead.
inline constexpr std::size_t kRecordBlockBytes = 20 * 1024;

// Hands OpenSSL's allocations to the blocks. Must run before OpenSSL takes
// any memory (first thing in main); returns false, and changes nothing,
// when that is too late or the build has no TLS or no glibc.
bool installTlsAllocator();

// A block of kRecordBlockBytes, from this thread's spare blocks or the heap
// (nullptr when the heap has none). Give it back from any thread; a thread
// keeps at most a few spare ones and frees the rest. Thread-safe.
void* takeRecordBlock();
void giveRecordBlock(void* block);

}  // namespace varnel
