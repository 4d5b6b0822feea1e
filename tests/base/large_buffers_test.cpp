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
    char* a = static_cast<char*>(allocateLargeBuffer(64 * MiB));
    void* b = allocateLargeBuffer(32 * MiB);
    std::memset(a, 1, 64 * MiB);
    EXPECT_GE(largeBufferTotals().highWater, before.inUse + 96 * MiB);
    // A freed buffer serves a request of its size or up to an eighth less as it is.
    releaseLargeBuffer(a);
    void* c = allocateLargeBuffer(60 * MiB);
    EXPECT_EQ(c, a);
    releaseLargeBuffer(c);
    // At the mark, a smaller request splits it: both parts are pages already touched.
    char* d = static_cast<char*>(allocateLargeBuffer(16 * MiB));
    char* e = static_cast<char*>(allocateLargeBuffer(48 * MiB));
    EXPECT_EQ(d, a);
    EXPECT_EQ(e, a + 16 * MiB);
    EXPECT_EQ(e[48 * MiB - 1], 1);
    EXPECT_TRUE(withinMark());
    // Given back, the parts join again and serve a request of the whole.
    releaseLargeBuffer(e);
    releaseLargeBuffer(d);
    char* f = static_cast<char*>(allocateLargeBuffer(64 * MiB));
    EXPECT_EQ(f, a);
    releaseLargeBuffer(f);
    // A larger request at the mark grows the largest kept buffer, keeping what it held.
    char* g = static_cast<char*>(allocateLargeBuffer(80 * MiB));
    EXPECT_EQ(g[0], 1);
    EXPECT_EQ(g[64 * MiB - 1], 1);
    std::memset(g, 2, 80 * MiB);
    EXPECT_TRUE(withinMark());
    releaseLargeBuffer(b);
    releaseLargeBuffer(g);
    releaseLargeBuffer(nullptr);
    EXPECT_EQ(largeBufferTotals().inUse, before.inUse);
    EXPECT_TRUE(withinMark());
}

TEST(LargeBuffers, KeptBuffersTooSmallAloneAreMadeOneAtTheMark) {
    constexpr size_t U = size_t(8) << 20;
    const LargeBufferTotals start = largeBufferTotals();
    // Larger than the mark so far: it takes every kept buffer there was, and sets the mark.
    const size_t A = (start.highWater + 2 * U - 1) / (2 * U) * (2 * U) + 20 * U;
    char* a = static_cast<char*>(allocateLargeBuffer(A));
    std::memset(a, 3, A);
    EXPECT_EQ(largeBufferTotals().kept, 0u);
    releaseLargeBuffer(a);
    // Two requests at the mark cut it into a head, a middle and the rest; with the middle kept in use, the head
    // and the rest are kept apart.
    char* head = static_cast<char*>(allocateLargeBuffer(5 * U));
    char* middle = static_cast<char*>(allocateLargeBuffer(5 * U));
    ASSERT_EQ(head, a);
    ASSERT_EQ(middle, a + 5 * U);
    std::memset(head, 1, 5 * U), std::memset(middle, 2, 5 * U);
    releaseLargeBuffer(head);
    // Larger than either, smaller than both: the rest (the larger) first, then the head cut to fit, its last
    // part staying kept. Where pages can be moved, they keep what they held.
    const size_t D = A - 6 * U;
    char* d = static_cast<char*>(allocateLargeBuffer(D));
    const LargeBufferTotals after = largeBufferTotals();
    EXPECT_LE(after.inUse + after.kept, after.highWater);
#if defined(__linux__)
    EXPECT_EQ(after.kept, U);
    EXPECT_EQ(d[0], 3);
    EXPECT_EQ(d[A - 10 * U - 1], 3);
    EXPECT_EQ(d[A - 10 * U], 1);
    EXPECT_EQ(d[D - 1], 1);
#endif
    std::memset(d, 5, D);
    releaseLargeBuffer(d);
    releaseLargeBuffer(middle);
    EXPECT_EQ(largeBufferTotals().inUse, start.inUse);
}
