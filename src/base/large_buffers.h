// Image-sized buffers. A job allocates and frees buffers of the same few sizes many times per frame; taken
// from the heap they fragment it (the heap's peak grows beyond what is in use), and given back to the system
// every time they pay their page faults and page clearing again on every frame. So buffers from
// kLargeBufferMinimum on get mappings of their own, backed by huge pages where the system can, and a freed one
// is kept to serve a later buffer of about its size, as long as the kept ones and those in use together stay
// within the most that was ever in use at once (the smallest kept go back to the system first). Safe to call
// from any thread.
#pragma once

#include <cstddef>

namespace tv {

// One huge page. Smaller blocks come from the heap; buffers this size and up, among them the reduced images of
// alignment and of the coarse pyramid levels, would otherwise stay scattered over the heaps of the threads that
// allocated them (and count in the job's peak there), while the cache shares them out among all threads.
inline constexpr size_t kLargeBufferMinimum = size_t(2) << 20;

// Room for bytes (>= kLargeBufferMinimum); throws std::bad_alloc when the system has none.
void* allocateLargeBuffer(size_t bytes);

// Gives back a buffer from allocateLargeBuffer (null does nothing).
void releaseLargeBuffer(void* buffer);

// Mapped bytes handed out and kept for reuse, and the most ever handed out at once.
struct LargeBufferTotals {
    size_t inUse = 0;
    size_t kept = 0;
    size_t highWater = 0;
};
LargeBufferTotals largeBufferTotals();

// Tests only: a request that would take the bytes in use over bytes throws std::bad_alloc, as on a system
// without that much memory (0, the start, for no such limit).
void setLargeBufferLimitForTesting(size_t bytes);

}  // namespace tv
