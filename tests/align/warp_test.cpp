/*
 * Holds the frame warp to references worked out in the tests themselves: output samples are
 * compared with a value computed slowly from the definition, with the source, or with a formula.
 * The vector kernels and higher thread counts must then give the same bits as the scalar and
 * single-threaded runs. sampleAt supplies the edge rule shared by the reference, the range check
 * and the shift test. naiveResample and withinNearRange both take positions from mapPoint, so the
 * direction of the mapping is checked separately, on a smooth frame. The last tests cover the
 * rectangle common to several transforms and the cutting of it.
 */
#include "align/warp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "align/crop.h"
#include "align/warp_kernels.h"
#include "base/parallel_rows.h"
#include "base/process_settings.h"
#include "test_support.h"

using namespace tv;

namespace {

const FrameTransform kRotated = similarityTransform(1.003f, 0.05f, 1.3f, -0.6f);
// The last two entries feed the denominator, so this one bends straight spacing into perspective,
// which a similarity cannot do.
const FrameTransform kProjective{{0.99, 0.02, -2.5, -0.015, 1.01, 1.75, 2e-4, -1e-4}};

// Positions outside the frame repeat its edge: column -2 reads column 0, and column width + 5
// reads width - 1. Samples are interleaved, three to a pixel.
uint16_t sampleAt(const Image16& img, int32_t x, int32_t y, int c) {
    x = std::clamp(x, 0, img.width - 1), y = std::clamp(y, 0, img.height - 1);
    return img.samples[(size_t(y) * img.width + x) * 3 + c];
}

// The general resampling written out from its definition, one sample at a time.
uint16_t naiveResample(const Image16& src, const FrameTransform& T, int32_t x, int32_t y, int c) {
    const MappedPoint p = mapPoint(T, src.width, src.height, x, y);
    const int32_t x0 = int32_t(std::floor(p.x)), y0 = int32_t(std::floor(p.y));
    const float fx = float(p.x - std::floor(p.x)), fy = float(p.y - std::floor(p.y));
    float wx[6], wy[6], sx = 0, sy = 0;
    // Tap j sits at x0 - 2 + j, so its distance from the position is fx + 2 - j. With fx = 0.25
    // the six distances are 2.25, 1.25, 0.25, -0.75, -1.75 and -2.75, all inside the kernel's
    // reach of 3.
    for (int j = 0; j < 6; ++j) wx[j] = lanczos3(fx + 2 - j), wy[j] = lanczos3(fy + 2 - j);
    for (int j = 0; j < 6; ++j) sx += wx[j], sy += wy[j];
    for (int j = 0; j < 6; ++j) {
        // Scaling the weights to a sum of 1 keeps brightness level. Multiplying by the reciprocal
        // can differ from a division in the last bit, and the comparison with the warp is exact,
        // so the form of this arithmetic matters.
        if (std::fabs(sx) > 1e-6f) wx[j] *= 1.0f / sx;
        if (std::fabs(sy) > 1e-6f) wy[j] *= 1.0f / sy;
    }
    float v = 0;
    for (int i = 0; i < 6; ++i) {
        float inner = 0;
        for (int j = 0; j < 6; ++j) inner += wx[j] * float(sampleAt(src, x0 - 2 + j, y0 - 2 + i, c));
        v += wy[i] * inner;
    }
    // The half goes in before the clamp, so the cast rounds and the result still cannot pass the
    // neighbours: with a maximum of 200, a sum of 200.3 becomes 200.8, is clamped to 200 and stays
    // 200.
    v += 0.5f;
    const uint16_t n[4] = {sampleAt(src, x0, y0, c), sampleAt(src, x0 + 1, y0, c), sampleAt(src, x0, y0 + 1, c),
                           sampleAt(src, x0 + 1, y0 + 1, c)};
    v = std::clamp(v, float(*std::min_element(n, n + 4)), float(*std::max_element(n, n + 4)));
    return uint16_t(v);
}

// True when every output sample lies within the 2 x 2 source pixels around its source position.
bool withinNearRange(const Image16& src, const Image16& out, const FrameTransform& T) {
    for (int32_t y = 0; y < out.height; ++y)
        for (int32_t x = 0; x < out.width; ++x) {
            const MappedPoint p = mapPoint(T, src.width, src.height, x, y);
            const int32_t x0 = int32_t(std::floor(p.x)), y0 = int32_t(std::floor(p.y));
            for (int c = 0; c < 3; ++c) {
                // The kernel has negative lobes, so an unclamped sum can overshoot next to an
                // edge; this range is what catches it.
                const uint16_t n[4] = {sampleAt(src, x0, y0, c), sampleAt(src, x0 + 1, y0, c),
                                       sampleAt(src, x0, y0 + 1, c), sampleAt(src, x0 + 1, y0 + 1, c)};
                const uint16_t v = out.samples[(size_t(y) * out.width + x) * 3 + c];
                if (v < *std::min_element(n, n + 4) || v > *std::max_element(n, n + 4)) return false;
            }
        }
    return true;
}

// Light cells are 65535 in all channels, dark ones 0, 1000 and 2000 by channel, so a mix-up of
// channels would change the dark cells.
Image16 checkerboard(int32_t w, int32_t h, int32_t cell) {
    Image16 img;
    img.reset(w, h);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                img.samples[(size_t(y) * w + x) * 3 + c] = ((x / cell + y / cell) % 2) ? 65535 : uint16_t(c * 1000);
    return img;
}

}  // namespace

TEST(Warp, CopiesAndWholePixelShifts) {
    const Image16 src = tvtest::patternImage(23, 17, 3);
    EXPECT_TRUE(tvtest::sameBits(warpFrame(src, identityTransform()), src));
    EXPECT_TRUE(tvtest::sameBits(warpFrame(src, tvtest::translation(0.02, -0.03)), src));

    // tx and ty go to the warp, ix and iy are the whole shift expected of it: -2.97 and 1.02 count
    // as -3 and 1, so output pixel (5, 5) must equal source pixel (2, 6). The shift of (40, -30)
    // leaves the 23 x 17 frame altogether, and every output pixel is then the top right one.
    struct Case {
        double tx, ty;
        int32_t ix, iy;
    } cases[] = {{3, 0, 3, 0}, {-2.97, 1.02, -3, 1}, {0, -5, 0, -5}, {40, -30, 40, -30}, {1e9, 0, 1000000000, 0}};
    for (const auto& c : cases) {
        const Image16 out = warpFrame(src, tvtest::translation(c.tx, c.ty));
        bool same = true;
        for (int32_t y = 0; y < src.height; ++y)
            for (int32_t x = 0; x < src.width; ++x)
                for (int ch = 0; ch < 3; ++ch)
                    same = same && out.samples[(size_t(y) * src.width + x) * 3 + ch] ==
                                       sampleAt(src, int32_t(std::clamp<int64_t>(int64_t(x) + c.ix, -1, 1 << 20)),
                                                y + c.iy, ch);
        EXPECT_TRUE(same) << c.tx << ", " << c.ty;
    }

    // A 1 x 1 frame is returned unchanged by any transform.
    const Image16 one = tvtest::patternImage(1, 1, 9);
    // Every tap is clamped to the single pixel there is, so its neighbours' minimum and maximum
    // are both that pixel.
    for (const FrameTransform& T : {tvtest::translation(5, 0), tvtest::translation(0.5, 0.25), kRotated, kProjective})
        EXPECT_TRUE(tvtest::sameBits(warpFrame(one, T), one));
}

TEST(Warp, GeneralResamplingStaysWithinItsNeighbours) {
    // Half a pixel takes the kernel; a constant stays exactly constant, and no sample leaves its 2 x 2 range.
    const Image16 flat = tvtest::constantImage(31, 9, 40000);
    EXPECT_TRUE(tvtest::sameBits(warpFrame(flat, tvtest::translation(0.5, 0)), flat));
    const Image16 src = tvtest::patternImage(31, 19, 5);
    for (const FrameTransform& T :
         {tvtest::translation(0.5, 0), tvtest::translation(-7.25, 3.6), kRotated, kProjective})
        EXPECT_TRUE(withinNearRange(src, warpFrame(src, T), T));
    // Full-height steps every 4 pixels provoke the strongest overshoot, and the rotation puts the
    // sampling positions at many different fractions.
    const Image16 board = checkerboard(64, 48, 4);
    const FrameTransform rotation = similarityTransform(1, 0.3f, 0, 0);
    EXPECT_TRUE(withinNearRange(board, warpFrame(board, rotation), rotation));
}

TEST(Warp, EqualsTheDefinition) {
    const Image16 src = tvtest::patternImage(29, 21, 8);
    for (const FrameTransform& T :
         {tvtest::translation(0.5, 0.25), kRotated, kProjective, tvtest::translation(-31.5, 40.2)}) {
        const Image16 out = warpFrame(src, T);
        // Counting gives one failure for each transform instead of one for each sample. The shift
        // by (-31.5, 40.2) lies wholly outside: for x = 28 the position is -3.5 and the taps run
        // from -6 to -1, all clamped to column 0.
        int mismatches = 0;
        for (int32_t y = 0; y < src.height; ++y)
            for (int32_t x = 0; x < src.width; ++x)
                for (int c = 0; c < 3; ++c)
                    mismatches += out.samples[(size_t(y) * src.width + x) * 3 + c] != naiveResample(src, T, x, y, c);
        EXPECT_EQ(mismatches, 0);
    }
}

TEST(Warp, SamplesTheFrameWhereTheTransformPoints) {
    // A smooth frame moved by a subpixel translation: the warp reads it at x + tx, y + ty.
    const int32_t w = 80, h = 60;
    // The values stay between 10000 and 50000, so nothing is cut off by the 16-bit range.
    auto f = [](double x, double y) { return 30000 + 20000 * std::sin(x * 0.21) * std::cos(y * 0.17 + 0.4); };
    Image16 src;
    src.reset(w, h);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) src.samples[(size_t(y) * w + x) * 3 + c] = uint16_t(f(x, y) + 0.5);
    const Image16 out = warpFrame(src, tvtest::translation(0.4, -0.3));
    double worst = 0;
    // Four pixels of border keep all taps inside the frame: at x = 4 they are columns 2 to 7, at y
    // = 4 rows 1 to 6. Clamped edges would not follow the formula. One channel is enough, since
    // all three hold the same values.
    for (int32_t y = 4; y < h - 4; ++y)
        for (int32_t x = 4; x < w - 4; ++x)
            worst = std::max(worst, std::fabs(out.samples[(size_t(y) * w + x) * 3] - f(x + 0.4, y - 0.3)));
    // The kernel's interpolation error on a 40000 swing; reading at x - 0.4 instead would be off by thousands.
    EXPECT_LT(worst, 250.0);
}

TEST(Warp, EveryKernelTableEqualsTheScalarTwin) {
    // Fractions of exactly 0 and 0.5 put taps at 0 and +-3; the rest cover rotation, scale and perspective: small
    // rotations and scales as a focus stack has them, and a horizon (vanishing denominator) inside the frame,
    // once where it sends column 32 of the widest frame some 3e9 pixels away.
    const FrameTransform transforms[] = {kRotated,
                                         kProjective,
                                         tvtest::translation(0.5, -0.5),
                                         tvtest::translation(-2.3, 9),
                                         tvtest::translation(0, 0.25),
                                         similarityTransform(0.9f, -0.1f, 40, -3),
                                         similarityTransform(1.02f, 0.01f, 0.3f, -0.7f),
                                         similarityTransform(0.98f, -0.012f, -1.6f, 2.2f),
                                         FrameTransform{{1, 0.01, 0, 0, 1, 0, 0.03, 0}},
                                         FrameTransform{{1, 0, 0, 0, 1, 0, (1 - 1e-8) / 32.5, 0}}};
    // Widths just below, at and just above 4, 8, 16 and 32 exercise full vectors as well as the
    // leftover pixels at the end of a row.
    const int32_t widths[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 31, 32, 33, 67, 130};
    for (int level = int(SimdLevel::Sse2); level <= int(detectedSimdLevel()); ++level) {
        const auto kernel = kernels::warpKernels(SimdLevel(level)).warp;
        for (int32_t w : widths) {
            const int32_t h = w == 130 ? 75 : 7;
            const Image16 src = tvtest::patternImage(w, h, 100 + w);
            for (const FrameTransform& T : transforms) {
                for (const CropRect area : {CropRect{0, 0, w, h}, CropRect{w / 3, 1, w - w / 3, h - 2}}) {
                    // Both outputs start as copies of the source, so samples a kernel leaves alone
                    // compare equal, and a write outside the area by just one of them shows up.
                    Image16 scalar = src, vector = src;
                    const CropRect whole{0, 0, w, h};
                    kernels::WarpJob job{src.samples.data(), w, h, 0, h, T, area, scalar.samples.data(), whole};
                    kernels::kWarpKernelsScalar.warp(job);
                    job.out = vector.samples.data();
                    kernel(job);
                    EXPECT_EQ(vector.samples, scalar.samples) << "level " << level << " width " << w;
                }
            }
        }
    }
}

TEST(Warp, WholeWarpIdenticalOnEveryTable) {
    tvtest::ForcedKernels forcedKernels(detectedSimdLevel());
    const Image16 src = tvtest::patternImage(203, 97, 5);
    forcedKernels.set(SimdLevel::Scalar);
    const Image16 scalar = warpFrame(src, kRotated);
    for (int level = int(SimdLevel::Sse2); level <= int(detectedSimdLevel()); ++level) {
        forcedKernels.set(SimdLevel(level));
        EXPECT_TRUE(tvtest::sameBits(warpFrame(src, kRotated), scalar)) << level;
    }
}

TEST(Warp, PartOfTheWarpEqualsTheCroppedWarp) {
    const Image16 src = tvtest::patternImage(97, 61, 12);
    // The transforms cover resampling, a whole shift and a plain copy; each has to honour the
    // rectangle, down to a single row.
    for (const FrameTransform& T :
         {kRotated, kProjective, tvtest::translation(3, -2), tvtest::translation(0.01, 0), tvtest::translation(0, 0)})
        for (const CropRect rect : {CropRect{0, 0, 97, 61}, CropRect{5, 3, 80, 50}, CropRect{0, 10, 97, 1}})
            EXPECT_TRUE(tvtest::sameBits(warpFrame(src, T, rect), cropImage(warpFrame(src, T), rect)))
                << rect.x << "," << rect.y << " " << rect.width << "x" << rect.height;
}

TEST(Warp, KernelWeights) {
    EXPECT_EQ(lanczos3(0), 1.0f);
    EXPECT_EQ(lanczos3(5e-7f), 1.0f);
    EXPECT_EQ(lanczos3(3), 0.0f);
    EXPECT_EQ(lanczos3(-4), 0.0f);
    // Reference is sin(pt) * sin(pt / 3) / (pt * pt / 3): at t = 1.5 that is -1 * 1 / 7.40, about
    // -0.135. Symmetry is required exactly, not within the tolerance.
    for (float t = -2.99f; t < 3; t += 0.0137f) {
        const double pt = M_PI * double(t);
        const double exact = std::fabs(t) < 1e-9 ? 1 : std::sin(pt) * std::sin(pt / 3) / (pt * pt / 3);
        EXPECT_NEAR(lanczos3(t), exact, 4e-7) << t;
        EXPECT_EQ(lanczos3(t), lanczos3(-t)) << t;
    }
}

TEST(Warp, IdenticalWithAnyThreadCount) {
    tvtest::ForcedThreads forcedThreads(1);
    // Heights of 1 and 2 give fewer rows than there are threads, and 31 is one short of the
    // largest count.
    for (int32_t h : {1, 2, 31, 300}) {
        const Image16 src = tvtest::patternImage(45, h, 20 + h);
        for (const FrameTransform& T : {kRotated, tvtest::translation(2, -3)}) {
            forcedThreads.set(1);
            const Image16 one = warpFrame(src, T);
            for (unsigned t : {2u, 7u, 32u}) {
                forcedThreads.set(t);
                EXPECT_TRUE(tvtest::sameBits(warpFrame(src, T), one)) << "height " << h << " threads " << t;
            }
        }
    }
}

TEST(Crop, CommonRectangle) {
    // The expected numbers include a margin of 2 pixels where a frame moves. For "both ways", the
    // left edge is 12.5 + 2, rounded up to 15, the right edge 1000 - 6 - 2 = 992, hence width 977;
    // the top is 3 + 2 = 5, the bottom 800 - 7.2 - 2 rounded down to 790, hence height 785.
    struct Case {
        const char* name;
        int32_t w, h;
        std::vector<FrameTransform> transforms;
        // At most a fifth goes on a side: a shift of 300 would leave 698 columns, but 800 are
        // expected.
        CropRect rect;
    } cases[] = {
        {"no motion", 1000, 800, {identityTransform(), tvtest::translation(0.03, 0.02)}, {0, 0, 1000, 800}},
        {"ten pixels right", 1000, 800, {identityTransform(), tvtest::translation(10, 0)}, {0, 2, 988, 796}},
        {"limited to a fifth", 1000, 800, {tvtest::translation(300, 0), identityTransform()}, {0, 2, 800, 796}},
        {"both ways", 1000, 800, {tvtest::translation(-12.5, 7.2), tvtest::translation(6, -3)}, {15, 5, 977, 785}},
        {"tiny frame", 20, 20, {tvtest::translation(15, -15), identityTransform()}, {0, 4, 16, 16}},
        {"singular, inverted to the identity",
         100,
         80,
         {FrameTransform{{1e-13, 0, 0, 0, 1e-13, 0, 0, 0}}},
         {2, 2, 96, 76}},
        {"huge inverse", 100, 80, {FrameTransform{{1e-6, 0, 0, 0, 1e-6, 0, 0, 0}}}, {0, 0, 100, 80}},
        {"far outside", 1000, 800, {tvtest::translation(1e12, 0)}, {0, 2, 800, 796}},
    };
    for (const auto& c : cases) {
        const CropRect r = commonCrop(c.w, c.h, c.transforms);
        EXPECT_EQ(r.x, c.rect.x) << c.name;
        EXPECT_EQ(r.y, c.rect.y) << c.name;
        EXPECT_EQ(r.width, c.rect.width) << c.name;
        EXPECT_EQ(r.height, c.rect.height) << c.name;
        EXPECT_TRUE(r.x >= 0 && r.y >= 0 && r.x + r.width <= c.w && r.y + r.height <= c.h) << c.name;
    }
}

TEST(Crop, CutsTheRectangle) {
    const Image16 src = tvtest::patternImage(9, 7, 4);
    EXPECT_TRUE(tvtest::sameBits(cropImage(src, {0, 0, 9, 7}), src));
    const Image16 part = cropImage(src, {2, 3, 5, 4});
    // A wrong size stops the test here, because the loops below index with a width of 5.
    ASSERT_EQ(part.width, 5);
    ASSERT_EQ(part.height, 4);
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 5; ++x)
            for (int c = 0; c < 3; ++c)
                EXPECT_EQ(part.samples[(size_t(y) * 5 + x) * 3 + c], sampleAt(src, x + 2, y + 3, c));
}
