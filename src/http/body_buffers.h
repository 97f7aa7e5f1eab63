// Buffers for answer bodies, kept per thread and handed out again, so that
// a poll does not go to the allocator (and the kernel, for a large
// document) for its text. Each thread keeps two buffers of up to 4 MiB
// each, and more while all it keeps stays under 2 MiB; the rest go back to
// the allocator.
#pragma once

#include <string>

namespace varnel {

// An empty string, with the capacity of a buffer given back earlier on
// this thread when there is one.
std::string takeBodyBuffer();

// Keeps the buffer for a later takeBodyBuffer on this thread.
void giveBackBodyBuffer(std::string&& buffer);

}  // namespace varnel
