#include "base/large_buffers.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace tv;

TEST(LargeBuffers, FreedBuffersServeLaterOnesWithinTheHighWaterMark) {
    constexpr size_t MiB = size_t(1) << 20;
    const LargeBufferTotals before = largeBufferTotals();
    auto withinMark = [] {
        const LargeBufferTotals t = largeBufferTotals();
        return t.inUse + t.kept <= t.highWater;
    };
    void* a = allocateLargeBuffer(64 * MiB);
    void* b = allocateLargeBuffer(32 * MiB);
    std::memset(a, 1, 64 * MiB);
    EXPECT_GE(largeBufferTotals().highWater, before.inUse + 96 * MiB);
    // A freed buffer serves a request of its size or up to an eighth less as it is.
    releaseLargeBuffer(a);
    void* c = allocateLargeBuffer(60 * MiB);
    EXPECT_EQ(c, a);
    releaseLargeBuffer(c);
    // At the mark, a much smaller request gets the buffer cut to size: its first pages, already touched, are
    // used again.
    char* d = static_cast<char*>(allocateLargeBuffer(16 * MiB));
    EXPECT_EQ(d, a);
    EXPECT_EQ(d[16 * MiB - 1], 1);
    EXPECT_TRUE(withinMark());
    // Below the mark, a fresh buffer; at it, a larger request grows a kept one, keeping what it held.
    releaseLargeBuffer(d);
    char* e = static_cast<char*>(allocateLargeBuffer(40 * MiB));
    EXPECT_NE(e, d);
    std::memset(e, 3, 40 * MiB);
    EXPECT_TRUE(withinMark());
    releaseLargeBuffer(e);
    char* f = static_cast<char*>(allocateLargeBuffer(80 * MiB));  // the larger of the two kept, grown
    EXPECT_EQ(f[0], 3);
    EXPECT_EQ(f[40 * MiB - 1], 3);
    std::memset(f, 2, 80 * MiB);
    EXPECT_TRUE(withinMark());
    releaseLargeBuffer(b);
    releaseLargeBuffer(f);
    releaseLargeBuffer(nullptr);
    EXPECT_EQ(largeBufferTotals().inUse, before.inUse);
    EXPECT_TRUE(withinMark());
}
