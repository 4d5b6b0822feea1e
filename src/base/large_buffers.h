// Image-sized buffers. A job allocates and frees buffers of the same few sizes many times per frame; taken
// from the heap they fragment it (the heap's peak grows beyond what is in use), and given back to the system
// every time they pay their page faults and page clearing again on every frame. So buffers from
// kLargeBufferMinimum on get mappings of their own, backed by huge pages where the system can, and a freed one
// is kept to serve later buffers, whole, cut, or with its pages moved into a larger one, as long as the kept ones
// and those in use together stay within the most that was ever in use at once. Safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tv {

// One huge page. Smaller blocks come from the heap; buffers this size and up, among them the reduced images of
// alignment and of the coarse pyramid levels, would otherwise stay scattered over the heaps of the threads that
// allocated them (and count in the job's peak there), while the cache shares them out among all threads.
inline constexpr size_t kLargeBufferMinimum = size_t(2) << 20;

// Room for bytes (>= kLargeBufferMinimum); throws std::bad_alloc when the system has none.
void* allocateLargeBuffer(size_t bytes);

// Gives back a buffer from allocateLargeBuffer (null does nothing).
void releaseLargeBuffer(void* buffer);

// Gives every kept buffer back to the system (a long-lived process that is done with its images for a while, or a
// test that starts from what it allocates itself).
void releaseKeptLargeBuffers();

// The memory the job can have now, in bytes: the least of what the system has available (MemAvailable), what the
// process's address-space and data-size limits leave it, what its cgroup's memory limit leaves, and the limit
// below. Where the system tells none of these, as good as unlimited.
uint64_t availableMemory();

// Tests only: a request that would take the bytes in use over bytes throws std::bad_alloc, as on a system
// without that much memory (0, the start, for no such limit); availableMemory keeps within it too.
void setLargeBufferLimitForTesting(size_t bytes);

}  // namespace tv
