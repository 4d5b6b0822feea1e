#include "base/large_buffers.h"
#include "base/large_buffers_internal.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace tv;

TEST(LargeBuffers, FreedBuffersServeLaterOnesWithinTheHighWaterMark) {
    constexpr size_t MiB = size_t(1) << 20;
    const detail::LargeBufferTotals before = detail::largeBufferTotals();
    auto withinMark = [] {
        const detail::LargeBufferTotals t = detail::largeBufferTotals();
        return t.inUse + t.kept <= t.highWater;
    };
    char* a = static_cast<char*>(allocateLargeBuffer(64 * MiB));
    void* b = allocateLargeBuffer(32 * MiB);
    std::memset(a, 1, 64 * MiB);
    EXPECT_GE(detail::largeBufferTotals().highWater, before.inUse + 96 * MiB);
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
    EXPECT_EQ(detail::largeBufferTotals().inUse, before.inUse);
    EXPECT_TRUE(withinMark());
}

// Making room at the mark gives the smallest kept buffers back first: the large one stays to serve a later
// request of its size with its pages as they were, whichever was freed first.
TEST(LargeBuffers, MakingRoomGivesTheSmallestKeptBuffersBackFirst) {
    constexpr size_t MiB = size_t(1) << 20;
    // Buffers held in between keep the kept ones apart, so that none of them join.
    void* a = allocateLargeBuffer(320 * MiB);
    void* guard1 = allocateLargeBuffer(2 * MiB);
    void* b = allocateLargeBuffer(40 * MiB);
    void* guard2 = allocateLargeBuffer(2 * MiB);
    char* c = static_cast<char*>(allocateLargeBuffer(160 * MiB));
    std::memset(c, 5, 160 * MiB);
    releaseLargeBuffer(a);
    releaseLargeBuffer(c);  // freed before b
    releaseLargeBuffer(b);
    // Larger than every kept buffer: the largest is grown, and room is made for it within the mark.
    void* grown = allocateLargeBuffer(352 * MiB);
    const detail::LargeBufferTotals t = detail::largeBufferTotals();
    EXPECT_LE(t.inUse + t.kept, t.highWater);
    char* again = static_cast<char*>(allocateLargeBuffer(160 * MiB));
    EXPECT_EQ(again, c);
    EXPECT_EQ(again[0], 5);
    EXPECT_EQ(again[160 * MiB - 1], 5);
    for (void* p : {grown, static_cast<void*>(again), guard1, guard2}) releaseLargeBuffer(p);
}
