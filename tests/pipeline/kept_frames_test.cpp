#include "pipeline/kept_frames.h"

#include <gtest/gtest.h>

#include <tuple>

#include "test_support.h"

using namespace tv;

TEST(KeptFrames, SlowFramesKeptInMemoryThenSpooledAndHandedBackUnchanged) {
    tvtest::ScratchDir dir;
    const Image16 a = tvtest::patternImage(64, 40, 1), b = tvtest::patternImage(64, 40, 2),
                  c = tvtest::patternImage(64, 40, 3), d = tvtest::patternImage(64, 40, 4);
    const size_t bytes = a.samples.size() * 2;
    const double slow = 2.0 * double(bytes) / KeptFrames::kSpoolBytesPerSecond;
    const double fast = 0.5 * double(bytes) / KeptFrames::kSpoolBytesPerSecond;
    {
        KeptFrames kept(dir.path.string(), bytes);  // room for one frame in memory
        Image16 offered = a;
        kept.offer(0, offered, slow);
        offered = b;
        kept.offer(1, offered, slow);  // over the budget: spooled
        offered = c;
        kept.offer(2, offered, slow);
        offered = d;
        kept.offer(3, offered, fast);  // decodes faster than the round trip: not kept
        EXPECT_EQ(offered.samples, d.samples);
        EXPECT_TRUE(tvtest::listDir(dir.path.string()).empty());  // the spool has no name once open
        Image16 out;
        EXPECT_FALSE(kept.take(3, out));
        ASSERT_TRUE(kept.take(2, out));
        EXPECT_TRUE(tvtest::sameBits(out, c));
        ASSERT_TRUE(kept.take(0, out));
        EXPECT_TRUE(tvtest::sameBits(out, a));
        ASSERT_TRUE(kept.take(1, out));
        EXPECT_TRUE(tvtest::sameBits(out, b));
        EXPECT_FALSE(kept.take(1, out));  // handed out once
    }
    EXPECT_TRUE(tvtest::listDir(dir.path.string()).empty());
}

// Once a frame decoded fast, a later slow decode is taken for a hold-up, not the decoder's speed: not kept.
TEST(KeptFrames, ASlowDecodeAfterAFastOneIsNotKept) {
    tvtest::ScratchDir dir;
    const Image16 a = tvtest::patternImage(64, 40, 1);
    const size_t bytes = a.samples.size() * 2;
    const double slow = 2.0 * double(bytes) / KeptFrames::kSpoolBytesPerSecond;
    const double fast = 0.5 * double(bytes) / KeptFrames::kSpoolBytesPerSecond;
    KeptFrames kept(dir.path.string(), 4 * bytes);
    for (const auto& [k, seconds, keptAfter] : {std::tuple{0, slow, true}, {1, fast, false}, {2, slow, false}}) {
        Image16 offered = a;
        kept.offer(k, offered, seconds);
        Image16 out;
        EXPECT_EQ(kept.take(k, out), keptAfter) << k;
    }
}
