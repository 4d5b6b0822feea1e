/*
 * Checks the arithmetic of frame transforms and the reduced working images that alignment runs on.
 * The transform tests compose, invert, map and chain small matrices whose results can be worked
 * out by hand. The image tests build frames from samples in memory or from a TIFF written to a
 * scratch directory, and compare the working image with block means computed the plain way.
 */
#include "align/transform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "imageio/tiff_writer.h"
#include "test_support.h"

using namespace tv;

namespace {

// A tolerance of 0 asks for equal values.
void expectNear(const FrameTransform& a, const FrameTransform& b, double tol, const char* what) {
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(a.h[i], b.h[i], tol) << what << " h" << i;
}

// All eight entries differ and none is 0, so a mixed-up index shows in the result.
FrameTransform sample() { return FrameTransform{{1.01, -0.02, 3.5, 0.015, 0.99, -2.25, 1e-5, -2e-5}}; }

// Every call writes the same file name in dir, so a frame has to be read before the next one is
// written.
std::string writeConstant(const tvtest::ScratchDir& dir, int32_t w, int32_t h, uint16_t v) {
    Image16 img;
    img.reset(w, h);
    std::fill(img.samples.begin(), img.samples.end(), v);
    Problem message;
    const std::string path = dir.file("f.tif");
    EXPECT_TRUE(writeTiff(path, img, OutputMetadata{}, message));
    return path;
}

}  // namespace

TEST(Transform, Composition) {
    const FrameTransform A = sample();
    expectNear(composeTransforms(A, identityTransform()), A, 1e-15, "A.I");
    expectNear(composeTransforms(identityTransform(), A), A, 1e-15, "I.A");
    expectNear(composeTransforms(A, invertTransform(A)), identityTransform(), 1e-12, "A.inv(A)");
    // The first row equals the implied last row (0, 0, 1), so the matrix has no inverse; the
    // identity comes back instead of a division by 0.
    expectNear(invertTransform(FrameTransform{{0, 0, 1, 2, 3, 4, 0, 0}}), identityTransform(), 0, "singular");
    const FrameTransform s = similarityTransform(2.0f, 0.5f, 1.0f, -1.0f);
    EXPECT_DOUBLE_EQ(s.h[0], 2 * std::cos(0.5));
    EXPECT_DOUBLE_EQ(s.h[1], -2 * std::sin(0.5));
    EXPECT_DOUBLE_EQ(s.h[5], -1.0);
}

TEST(Transform, MappingAndIdentityMeasure) {
    const FrameTransform t = similarityTransform(1, 0, 0.03f, 0);
    EXPECT_NEAR(maxCornerShift(t, 100, 100), 0.03, 1e-7);
    EXPECT_TRUE(isNearIdentity(t, 100, 100));
    const FrameTransform r = similarityTransform(1, 0.0001f, 0, 0);
    // A corner lies 499.5 * sqrt(2) = 706.4 pixels from the centre, and 706.4 * 0.0001 = 0.0706.
    // That is too far for a near identity, while 0.03 above is not.
    EXPECT_NEAR(maxCornerShift(r, 1000, 1000), 0.0706, 0.001);
    EXPECT_FALSE(isNearIdentity(r, 1000, 1000));
    // Rotation about the centre leaves the centre in place.
    const MappedPoint c = mapPoint(similarityTransform(1, 0.3f, 0, 0), 101, 51, 50, 25);
    EXPECT_NEAR(c.x, 50, 1e-12);
    EXPECT_NEAR(c.y, 25, 1e-12);
    const MappedPoint p = mapPoint(FrameTransform{{1, 0, 2, 0, 1, -1, 0, 0}}, 10, 10, 3, 4);
    EXPECT_DOUBLE_EQ(p.x, 5);
    EXPECT_DOUBLE_EQ(p.y, 3);
}

TEST(Transform, IntegerShift) {
    // 2.97 is 0.03 from a whole number and passes; 2.95 is 0.05 away and does not. The rounded
    // shift is filled in either way, with halves going away from zero: -2.5 gives -3.
    struct Case {
        float tx, ty;
        bool shift;
        int32_t ix, iy;
    } cases[] = {
        {2.97f, -1.02f, true, 3, -1}, {2.95f, 0, false, 3, 0}, {-2.5f, 0, false, -3, 0}, {0, 7.01f, true, 0, 7}};
    for (const auto& c : cases) {
        const IntegerShift s = isIntegerShift(similarityTransform(1, 0, c.tx, c.ty));
        EXPECT_EQ(s.isShift, c.shift) << c.tx;
        EXPECT_EQ(s.ix, c.ix) << c.tx;
        EXPECT_EQ(s.iy, c.iy) << c.ty;
    }
    // Any real rotation rules out a whole shift, even when the translation is exactly 3.
    EXPECT_FALSE(isIntegerShift(similarityTransform(1, 0.001f, 3, 0)).isShift);
}

TEST(Transform, ChainToReference) {
    for (int32_t n : {2, 4, 5}) {
        std::vector<FrameTransform> pairwise(n);
        // Entry 0 has no frame before it and stays as constructed; the steps start at 1.
        for (int32_t k = 1; k < n; ++k)
            pairwise[k] = similarityTransform(1.0f + 0.01f * k, 0.01f * k, float(k), -0.5f * k);
        const int32_t r = n / 2;
        const auto T = chainToReference(pairwise, r);
        expectNear(T[r], identityTransform(), 0, "reference");
        // Each pairwise step maps frame k-1's grid into frame k's: T_k = P_k . T_(k-1).
        for (int32_t k = 1; k < n; ++k) expectNear(T[k], composeTransforms(pairwise[k], T[k - 1]), 1e-12, "step");
    }
    const auto T2 = chainToReference({identityTransform(), similarityTransform(1, 0, 2, 0)}, 1);
    // Frame 0 lies before the reference, so it takes the inverse of the step: +2 becomes -2.
    expectNear(T2[0], similarityTransform(1, 0, -2, 0), 1e-15, "N = 2");
}

TEST(Transform, WorkingImageIsTheMeanOfEachBlock) {
    // Every working sample against the block mean summed in one running sum, row by row, left to right; for
    // widths that leave part of a block, or whole blocks, beyond the frame.
    struct Size {
        int32_t w, h;
    } sizes[] = {{2050, 7}, {10, 3000}, {4103, 9}, {4096, 20}};
    std::mt19937 rng(17);
    for (auto size : sizes) {
        Image16 image;
        image.reset(size.w, size.h);
        for (uint16_t& v : image.samples) v = static_cast<uint16_t>(rng());
        AlignFrame frame;
        buildAlignFrame(image, frame, false);
        const int32_t g = static_cast<int32_t>(std::lround(1.0f / frame.workScale));
        const GrayImage& work = frame.work;
        GrayImage expected(work.width, work.height);
        // Blocks that start beyond the frame are skipped, so their samples keep the initial 0.
        for (int32_t y = 0; y < work.height && g * y < size.h; ++y)
            for (int32_t x = 0; x < work.width && g * x < size.w; ++x) {
                // A block cut by the frame's edge is averaged over the pixels it really has, which
                // is why n is computed from the clipped bounds.
                const int32_t r1 = std::min(g * y + g, size.h), c1 = std::min(g * x + g, size.w);
                double sum = 0;
                for (int32_t r = g * y; r < r1; ++r)
                    for (int32_t c = g * x; c < c1; ++c) {
                        const uint16_t* p = &image.samples[(size_t(r) * size.w + c) * 3];
                        // The result is compared exactly, so the order of the additions matters:
                        // regrouping the three weighted channels could change the last bit.
                        sum += p[2] * 0.0722 + (p[0] * 0.2126 + p[1] * 0.7152);
                    }
                const double n = double(r1 - g * y) * double(c1 - g * x);
                expected.data[size_t(y) * work.width + x] =
                    static_cast<float>((sum / n) * static_cast<double>(kSampleScale));
            }
        // With g = 1 each block would be a single pixel and no averaging would be tested.
        EXPECT_GT(g, 1) << size.w << "x" << size.h;
        EXPECT_EQ(work.data, expected.data) << size.w << "x" << size.h;
    }
}

TEST(Transform, PrepareWorkingImages) {
    tvtest::ScratchDir dir;
    struct Case {
        int32_t w, h;
        int32_t ww, wh;
        float scale;
    } cases[] = {{4000, 3000, 2000, 1500, 0.5f}, {2048, 2048, 2048, 2048, 1.0f}, {2049, 10, 1024, 16, 0.5f}};
    // A side of 2048 is kept whole, one of 2049 is halved. 2049 / 2 gives 1024, leaving out the
    // last column, and the 5 rows left of 10 are padded to 16.
    for (const auto& c : cases) {
        const std::string path = writeConstant(dir, c.w, c.h, 65535);
        AlignFrame f;
        Problem message;
        // The third argument asks for the full-size luma plane; the 4000-pixel case goes without
        // it and must find it empty.
        ASSERT_TRUE(prepareAlignFrame(path, f, c.w < 3000, message));
        EXPECT_EQ(f.fullWidth, c.w);
        EXPECT_EQ(f.work.width, c.ww);
        EXPECT_EQ(f.work.height, c.wh);
        EXPECT_EQ(f.workScale, c.scale);
        EXPECT_EQ(f.work.data[0], 1.0f);
        if (c.w == 2049) {
            EXPECT_EQ(f.work.data[4 * 1024], 1.0f);  // row 4 holds frame rows 8 and 9
            EXPECT_EQ(f.work.data[5 * 1024], 0.0f);  // rows 5..15 lie beyond the frame
            EXPECT_EQ(f.work.data[15 * 1024 + 1023], 0.0f);
            EXPECT_EQ(f.luma.samples[0], 65535);
        }
        if (c.w == 4000) {
            EXPECT_EQ(f.luma.width, 0);
            EXPECT_TRUE(f.luma.samples.empty());
        }
    }
    AlignFrame untouched;
    Problem message;
    // A failed read must leave the frame at its defaults and name the path in the message.
    EXPECT_FALSE(prepareAlignFrame(dir.file("missing.tif"), untouched, true, message));
    EXPECT_EQ(message, problemAt(Reason::NoSuchInput, dir.file("missing.tif")));
    EXPECT_EQ(untouched.fullWidth, 0);
    EXPECT_EQ(untouched.workScale, 1.0f);
}
