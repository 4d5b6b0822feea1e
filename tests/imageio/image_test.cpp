/*
 * Checks sample widening, the conversion of 16-bit RGB to float luminance, and the resetting of
 * images. The luminance tests compare exact values or bits rather than tolerances: known constants
 * for single colours, a scalar reference for the row kernels, and a one-thread run for runs on
 * several threads.
 */
#include "imageio/image.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/parallel_rows.h"
#include "imageio/luminance_kernels.h"
#include "test_support.h"

using namespace tv;

namespace {

// The volatile steps force each product and sum to be rounded to float on its own, so the compiler
// cannot fuse a multiply with an add. Float addition is not associative, so red and green are
// added first and blue last; another order could change the last bit and break the memcmp below.
float luminanceReference(uint16_t r, uint16_t g, uint16_t b) {
    volatile float rf = static_cast<float>(r) * kSampleScale;
    volatile float gf = static_cast<float>(g) * kSampleScale;
    volatile float bf = static_cast<float>(b) * kSampleScale;
    volatile float pr = rf * 0.2126f;
    volatile float pg = gf * 0.7152f;
    volatile float s = pr + pg;
    volatile float pb = bf * 0.0722f;
    return pb + s;
}

}  // namespace

TEST(Image, WidenAndConstants) {
    EXPECT_EQ(widen8To16(0), 0);
    // 257 is 65535 / 255, which repeats the byte in both halves: 128 becomes 0x8080, or 32896.
    EXPECT_EQ(widen8To16(1), 257);
    EXPECT_EQ(widen8To16(128), 32896);
    EXPECT_EQ(widen8To16(254), 65278);
    EXPECT_EQ(widen8To16(255), 65535);
    EXPECT_EQ(kSampleScale, 1.5259022e-05f);
}

TEST(Image, LuminanceOfPrimaries) {
    Image16 img;
    img.reset(5, 1);
    const uint16_t px[5][3] = {{65535, 65535, 65535}, {0, 0, 0}, {65535, 0, 0}, {0, 65535, 0}, {32768, 32768, 32768}};
    std::memcpy(img.samples.data(), px, sizeof px);
    GrayImage y(5, 1);
    toLuminance(img, y, 1);
    EXPECT_EQ(y.data[0], 1.0f);
    EXPECT_EQ(y.data[1], 0.0f);
    EXPECT_EQ(y.data[2], 0.2126f);
    EXPECT_EQ(y.data[3], 0.7152f);
    EXPECT_EQ(y.data[4], 0.50000763f);
    img.samples = {0, 0, 65535};
    img.width = 1;
    GrayImage b(1, 1);
    toLuminance(img, b, 1);
    EXPECT_EQ(b.data[0], 0.0722f);
}

TEST(Image, LuminanceOfEveryTableFollowsTheRule) {
    // Stops at the detected level, because a table above it could use instructions the processor
    // lacks. The widths lie around 4 and 8, with 67 for a longer row that leaves a remainder.
    for (int level = 0; level <= int(detectedSimdLevel()); ++level)
        for (int32_t w : {1, 2, 3, 4, 5, 7, 8, 9, 67}) {
            Image16 img = tvtest::patternImage(w, 1, 100 + w);
            std::vector<float> out(w), ref(w);
            kernels::luminanceKernels(SimdLevel(level)).row(img.samples.data(), out.data(), w);
            for (int32_t x = 0; x < w; ++x)
                ref[x] = luminanceReference(img.samples[3 * x], img.samples[3 * x + 1], img.samples[3 * x + 2]);
            EXPECT_EQ(std::memcmp(out.data(), ref.data(), w * sizeof(float)), 0) << "level " << level << " width " << w;
        }
}

TEST(Image, LuminanceIndependentOfThreadCount) {
    tvtest::ForcedThreads forcedThreads(1);
    for (int32_t h : {1, 2, 15, 16, 31, 1000}) {
        Image16 img = tvtest::patternImage(37, h, 7 + h);
        forcedThreads.set(1);
        GrayImage base(37, h);
        toLuminance(img, base, h);
        for (unsigned t : {2u, 3u, 7u, 8u, 32u}) {
            forcedThreads.set(t);
            GrayImage y(37, h);
            toLuminance(img, y, h);
            EXPECT_EQ(std::memcmp(y.data.data(), base.data.data(), base.data.size() * 4), 0) << h << " " << t;
        }
    }
}

TEST(Image, LuminanceHonoursTargetStrideAndRowCount) {
    Image16 img = tvtest::patternImage(3, 4, 1);
    GrayImage y(5, 4, -1.0f);
    toLuminance(img, y, 2);
    EXPECT_EQ(y.data[3], -1.0f);  // beyond source width
    // The target is 5 wide and the source 3, so row 1 starts at index 5 in the target and at
    // sample 3 * 3 = 9 in the source.
    EXPECT_EQ(y.data[5], luminanceReference(img.samples[9], img.samples[10], img.samples[11]));
    EXPECT_EQ(y.data[10], -1.0f);  // row 2 not converted
}

TEST(Image, ResetOverwritesEverything) {
    Image16 img = tvtest::patternImage(4, 4, 3);
    img.reset(2, 3);
    EXPECT_EQ(img.samples, SampleBuffer(18, 0));
    GrayImage g(0, 5);
    EXPECT_TRUE(g.data.empty());
}
