#include "pipeline/frame_geometry.h"

#include <gtest/gtest.h>

#include <limits>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "imageio/loader.h"
#include "imageio/tiff_writer.h"
#include "pipeline/stack_request.h"
#include "test_support.h"

using namespace tv;

namespace {

double determinant(const FrameTransform& T) { return T.h[0] * T.h[4] - T.h[1] * T.h[3]; }

}  // namespace

TEST(FrameGeometry, NeighboursChainedToTheMiddleFrame) {
    tvtest::ScratchDir dir;
    ASSERT_EQ(tvtest::shell(std::string(SAMPLE_TOOL_BINARY) + " --out '" + dir.path.string() +
                            "' --width 320 --height 240 --frames 4 --shift 12 --rotate 0.02 --breathing 0.04"),
              0);
    const std::vector<std::string> inputs = readInputList(dir.file("list.txt"));
    ASSERT_EQ(inputs.size(), 4u);
    for (bool breathing : {true, false}) {
        std::ostringstream out;
        const ProgressReporter reporter("", out);
        FrameGeometry g;
        ASSERT_FALSE(alignNeighbours(inputs, breathing, true, JobProgress{reporter, 4}, g));
        EXPECT_EQ(out.str(),
                  "PROGRESS|ALIGN|5|正在对齐照片 (1/4)…\nPROGRESS|ALIGN|14|正在对齐照片 (2/4)…\n"
                  "PROGRESS|ALIGN|24|正在对齐照片 (3/4)…\nPROGRESS|ALIGN|33|正在对齐照片 (4/4)…\n");
        EXPECT_TRUE(g.aligned);
        EXPECT_EQ(g.sourceWidth, 320);
        EXPECT_EQ(g.sourceHeight, 240);
        ASSERT_EQ(g.transforms.size(), 4u);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(g.transforms[2].h[i], identityTransform().h[i]);  // the reference
        for (int k : {0, 1, 3}) {
            // Without the scale search every pairwise transform is a rotation and a shift, and so is their chain.
            if (breathing)
                EXPECT_GT(std::fabs(determinant(g.transforms[k]) - 1), 1e-3) << k;
            else
                EXPECT_NEAR(determinant(g.transforms[k]), 1.0, 1e-12) << k;
            EXPECT_FALSE(isNearIdentity(g.transforms[k], 320, 240)) << k;
        }
        EXPECT_GT(g.cropRect.x + g.cropRect.y, 0);
        EXPECT_LT(g.cropRect.width, 320);
    }

    // Precisely against the middle frame: the reference keeps the identity and is not reported.
    {
        std::ostringstream out;
        const ProgressReporter reporter("", out);
        FrameGeometry g;
        ASSERT_FALSE(alignToReference(inputs, true, JobProgress{reporter, 4}, g));
        EXPECT_EQ(out.str(),
                  "PROGRESS|ALIGN|5|正在分析基准帧 (1/4)…\nPROGRESS|ALIGN|24|正在高精度对齐照片 (2/4)…\n"
                  "PROGRESS|ALIGN|33|正在高精度对齐照片 (3/4)…\nPROGRESS|ALIGN|43|正在高精度对齐照片 (4/4)…\n");
        EXPECT_TRUE(g.aligned);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(g.transforms[2].h[i], identityTransform().h[i]);
        for (int k : {0, 1, 3}) EXPECT_FALSE(isNearIdentity(g.transforms[k], 320, 240)) << k;
        EXPECT_LT(g.cropRect.width, 320);
    }

    // Without the crop the output rectangle is the whole frame; alignment off measures the first frame only.
    std::ostringstream out;
    const ProgressReporter reporter("", out);
    FrameGeometry g;
    ASSERT_FALSE(alignNeighbours(inputs, true, false, JobProgress{reporter, 4}, g));
    EXPECT_EQ(g.cropRect.x, 0);
    EXPECT_EQ(g.cropRect.width, 320);
    EXPECT_EQ(g.cropRect.height, 240);
    FrameGeometry still;
    ASSERT_FALSE(measureFirstFrame({inputs[0], dir.file("not read")}, still));
    EXPECT_FALSE(still.aligned);
    EXPECT_EQ(still.transforms.size(), 2u);
    EXPECT_EQ(still.cropRect.width, 320);
}

TEST(FrameGeometry, TwoFramesAlignToTheSecond) {
    // With two frames the second is the reference; the first gets the inverse of the pair's motion, which here
    // is a shift of the scene by (3, 0) pixels between the two frames.
    tvtest::ScratchDir dir;
    for (int k = 0; k < 2; ++k) {
        Image16 frame;
        frame.reset(200, 150);
        for (int32_t y = 0; y < 150; ++y)
            for (int32_t x = 0; x < 200; ++x)
                for (int c = 0; c < 3; ++c) {
                    const double sx = x + 3 * k, v = 30000 + 12000 * std::sin(sx * 0.11 + c) * std::cos(y * 0.07) +
                                                     8000 * std::sin(sx * 0.031 - y * 0.023);
                    frame.samples[(size_t(y) * 200 + x) * 3 + c] = uint16_t(v);
                }
        Problem message;
        ASSERT_TRUE(writeTiff(dir.file("f" + std::to_string(k) + ".tif"), frame, OutputMetadata{}, message));
    }
    std::ostringstream out;
    const ProgressReporter reporter("", out);
    FrameGeometry g;
    ASSERT_FALSE(alignNeighbours({dir.file("f0.tif"), dir.file("f1.tif")}, false, true, JobProgress{reporter, 2}, g));
    EXPECT_EQ(out.str(), "PROGRESS|ALIGN|5|正在对齐照片 (1/2)…\nPROGRESS|ALIGN|24|正在对齐照片 (2/2)…\n");
    // Frame 1 shows at x what frame 0 shows at x + 3, so frame 0 is sampled 3 pixels to the right.
    const MappedPoint p = mapPoint(g.transforms[0], 200, 150, 100, 75);
    EXPECT_NEAR(p.x, 103, 0.05);
    EXPECT_NEAR(p.y, 75, 0.05);
}

TEST(FrameGeometry, SlowFramesKeptForTheFusionPassAsDecoded) {
    // Camera raw frames take far longer to develop than to keep: both alignment paths hand them to the store,
    // the first in memory and the rest (beyond a budget of one frame) in the spool, and each comes back with
    // the bits a fresh decode gives; the spool is never seen in its folder. The decoding thread's processor time is
    // counted in clock ticks, split between user and system by samples: on a busy machine a decode of a few
    // ticks can show far less user time than it took. The store here therefore keeps every decode (the rule
    // itself is tested with the store alone).
    tvtest::ScratchDir dir, spool;
    ASSERT_EQ(tvtest::shell(std::string(SAMPLE_TOOL_BINARY) + " --out '" + dir.path.string() +
                            "' --width 800 --height 600 --frames 4 --format dng --shift 12 --rotate 0.01"),
              0);
    const std::vector<std::string> inputs = readInputList(dir.file("list.txt"));
    for (bool precise : {false, true}) {
        std::ostringstream out;
        const ProgressReporter reporter("", out);
        FrameGeometry g;
        {
            // A spool of infinite speed: every decode is kept, even one measured as no time at all.
            KeptFrames kept(spool.path.string(), uint64_t(800) * 600 * 6, std::numeric_limits<double>::infinity());
            const StageError error = precise ? alignToReference(inputs, true, JobProgress{reporter, 4}, g, &kept)
                                             : alignNeighbours(inputs, true, true, JobProgress{reporter, 4}, g, &kept);
            ASSERT_FALSE(error) << *error;
            EXPECT_TRUE(tvtest::listDir(spool.path.string()).empty());  // the spool has no name once open
            int32_t inMemory = 0;
            for (int32_t k = 0; k < 4; ++k) inMemory += kept.holdsInMemory(k);
            EXPECT_EQ(inMemory, 1);  // the budget's one frame; the others come back from the spool
            for (int32_t k = 0; k < 4; ++k) {
                Image16 kept_, decoded;
                Problem message;
                ASSERT_TRUE(kept.take(k, kept_)) << k;
                ASSERT_TRUE(loadImage(inputs[k], decoded, message));
                EXPECT_TRUE(tvtest::sameBits(kept_, decoded)) << k;
            }
        }
        EXPECT_TRUE(tvtest::listDir(spool.path.string()).empty());
    }
}
