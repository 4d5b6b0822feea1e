#include "base/large_buffers.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace tv;

TEST(LargeBuffers, FreedBuffersServeLaterOnesWithinTheHighWaterMark) {
    constexpr size_t MiB = size_t(1) << 20;
    const LargeBufferTotals before = largeBufferTotals();
    // Two buffers at once set the mark; a freed one serves a request of its size or up to an eighth less.
    void* a = allocateLargeBuffer(64 * MiB);
    void* b = allocateLargeBuffer(32 * MiB);
    std::memset(a, 1, 64 * MiB);
    releaseLargeBuffer(a);
    void* c = allocateLargeBuffer(60 * MiB);
    EXPECT_EQ(c, a);
    releaseLargeBuffer(c);
    // Too much smaller: a fresh buffer, and the kept one goes back so the total stays within the mark.
    void* d = allocateLargeBuffer(16 * MiB);
    EXPECT_NE(d, a);
    const LargeBufferTotals during = largeBufferTotals();
    EXPECT_LE(during.inUse + during.kept, during.highWater);
    EXPECT_GE(during.highWater, before.inUse + 96 * MiB);
    releaseLargeBuffer(b);
    releaseLargeBuffer(d);
    releaseLargeBuffer(nullptr);
    const LargeBufferTotals after = largeBufferTotals();
    EXPECT_EQ(after.inUse, before.inUse);
    EXPECT_LE(after.inUse + after.kept, after.highWater);
}
