#include "base/large_buffers.h"
#include "base/large_buffers_internal.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace tv;

TEST(LargeBuffers, FreedBuffersServeLaterOnesWithinTheHighWaterMark) {
    constexpr size_t MiB = size_t(1) << 20;
    releaseKeptLargeBuffers();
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
    // A request larger than every kept buffer takes their pages, keeping what they held.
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

// A request larger than every kept buffer is made of their pages, the largest first, the last one cut; what
// they held stays, and the rest of the last one stays kept to serve a later request.
TEST(LargeBuffers, LargerRequestsAreMadeOfKeptPagesLargestFirst) {
    constexpr size_t MiB = size_t(1) << 20;
    releaseKeptLargeBuffers();
    // Cut from one buffer, in this order, with buffers held in between that keep the kept ones apart, so that
    // none of them join.
    releaseLargeBuffer(allocateLargeBuffer(524 * MiB));
    char* a = static_cast<char*>(allocateLargeBuffer(320 * MiB));
    void* guard1 = allocateLargeBuffer(2 * MiB);
    void* b = allocateLargeBuffer(40 * MiB);
    void* guard2 = allocateLargeBuffer(2 * MiB);
    char* c = static_cast<char*>(allocateLargeBuffer(160 * MiB));
    std::memset(a, 7, 320 * MiB);
    std::memset(c, 5, 160 * MiB);
    const size_t mark = detail::largeBufferTotals().highWater;
    releaseLargeBuffer(a);
    releaseLargeBuffer(c);
    releaseLargeBuffer(b);
    char* joined = static_cast<char*>(allocateLargeBuffer(352 * MiB));
    EXPECT_EQ(joined[0], 7);
    EXPECT_EQ(joined[320 * MiB - 1], 7);
    EXPECT_EQ(joined[320 * MiB], 5);
    EXPECT_EQ(joined[352 * MiB - 1], 5);
    const detail::LargeBufferTotals t = detail::largeBufferTotals();
    EXPECT_EQ(t.highWater, mark);  // nothing fresh: the kept pages covered it
    EXPECT_LE(t.inUse + t.kept, t.highWater);
    // The rest of c, as it was.
    char* rest = static_cast<char*>(allocateLargeBuffer(128 * MiB));
    EXPECT_EQ(rest, c + 32 * MiB);
    EXPECT_EQ(rest[0], 5);
    EXPECT_EQ(rest[128 * MiB - 1], 5);
    for (void* p : {static_cast<void*>(joined), static_cast<void*>(rest), guard1, guard2}) releaseLargeBuffer(p);
}
