/*
 * Checks the focus measure on inputs whose answer is known, such as a constant image and a single
 * bright pixel. Sample conversions are tested at their limits and by a round trip through colour
 * planes. Where two computations must agree, exact samples or bits are compared, so a rounding
 * difference fails the test.
 */
#include "fusion/focus.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "base/parallel_rows.h"
#include "fusion/focus_kernels.h"
#include "test_support.h"

using namespace tv;

TEST(Focus, ConstantIsZeroAndBrightPixelIsLocal) {
    for (float v : focusMeasure(GrayImage(30, 20, 0.6f), 4).data) EXPECT_EQ(v, 0.0f);
    GrayImage dot(41, 41, 0.0f);
    dot.data[20 * 41 + 20] = 1.0f;
    const GrayImage f = focusMeasure(dot, 2);
    EXPECT_GT(f.data[20 * 41 + 20], 0.0f);
    EXPECT_GT(f.data[20 * 41 + 22], 0.0f);
    float far = 0;
    for (int y = 0; y < 41; ++y)
        for (int x = 0; x < 41; ++x) {
            EXPECT_GE(f.data[y * 41 + x], 0.0f);
            // Distance counts per axis: this takes the peak outside the 31 x 31 square around the
            // dot.
            if (std::abs(x - 20) > 15 || std::abs(y - 20) > 15) far = std::max(far, f.data[y * 41 + x]);
        }
    EXPECT_LT(far, f.data[20 * 41 + 20] * 1e-3f);
}

TEST(Focus, SampleConversions) {
    // Scaling by 65535 turns 0.5 into 32767.5, which rounds up to 32768; values outside 0 to 1
    // clamp, and NaN becomes 0.
    struct Case {
        float v;
        uint16_t s;
    } cases[] = {{-0.1f, 0}, {0.0f, 0}, {0.5f, 32768}, {1.0f / 65535.0f, 1}, {1.0f, 65535}, {1.2f, 65535}, {NAN, 0}};
    for (auto c : cases) EXPECT_EQ(toSample16(c.v), c.s) << c.v;

    std::mt19937 rng(4);
    Image16 img;
    img.reset(13, 9);
    for (auto& s : img.samples) s = static_cast<uint16_t>(rng());
    RgbPlanes p(13, 9);
    splitPlanes(img, p);
    GrayImage a(13, 9), b(13, 9);
    planesLuminance(p, a);
    toLuminance(img, b, 9);
    EXPECT_EQ(std::memcmp(a.data.data(), b.data.data(), a.data.size() * 4), 0);
    Image16 back;
    back.reset(13, 9);
    planesToImage16(p, back);
    EXPECT_EQ(back.samples, img.samples);
}

TEST(Focus, ThreadCountChangesNothing) {
    tvtest::ForcedThreads forcedThreads(1);
    // Heights 1 and 2 have fewer rows than most of the thread counts tried.
    for (int h : {1, 2, 31, 300}) {
        const GrayImage g = tvtest::randomGray(53, h, h);
        for (int32_t c : {2, 12}) {
            forcedThreads.set(1);
            const GrayImage base = focusMeasure(g, c);
            for (unsigned t : {2u, 3u, 7u, 8u, 32u}) {
                forcedThreads.set(t);
                EXPECT_TRUE(tvtest::sameBits(focusMeasure(g, c), base)) << "c " << c << " h " << h << " threads " << t;
            }
        }
    }
}
