/*
 * Checks the step that turns a coarse motion estimate into a frame's final transform. The planes
 * are drawn from a smooth scene through a known transform, so the right answer is known
 * beforehand: analyzeReference picks points on the reference plane, refineTransform fits the
 * moving plane to them from the estimate, and the result is compared with the transform the plane
 * was drawn with. Further tests take the parts alone: the plausibility limits, the robust error,
 * bicubic sampling and the choice of points.
 */
#include "align/refine.h"
#include "align/refine_internal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>

#include "base/parallel_rows.h"
#include "pipeline/self_test_data.h"
#include "test_support.h"

using namespace tv;

namespace {

// A 16-bit plane of the scene seen through T: the scene point at reference position P lies at T(P).
Luma16 planeOf(const tvtest::SmoothScene& scene, int32_t w, int32_t h, const FrameTransform& T) {
    // The loop walks over the pixels of the plane, so it needs the way back from plane to scene.
    // Going through the inverse gives every pixel exactly one value, where going forward would
    // leave holes and overlaps.
    const FrameTransform inverse = invertTransform(T);
    Luma16 plane;
    plane.width = w, plane.height = h;
    plane.samples.resize(size_t(w) * h);
    ParallelRows(h, [&](int32_t y0, int32_t y1) {
        for (int32_t y = y0; y < y1; ++y)
            for (int32_t x = 0; x < w; ++x) {
                const MappedPoint p = mapPoint(inverse, w, h, x, y);
                // The clamp must come before the cast, since converting a value outside 16 bits
                // would be undefined. Adding 0.5 rounds to nearest: 1.0 becomes 65535.5 and is cut
                // to 65535.
                plane.samples[size_t(y) * w + x] = uint16_t(std::clamp(scene.at(p.x, p.y), 0.0, 1.0) * 65535 + 0.5);
            }
    });
    return plane;
}

// Brightness depends on the column alone, so the vertical gradient is 0. The cast would wrap above
// 65535; the steepest ramp used here, 800 per column over 81 columns, ends at 1000 + 800 * 80 =
// 65000.
Luma16 rampPlane(int32_t w, int32_t h, int32_t perColumn) {
    Luma16 plane;
    plane.width = w, plane.height = h;
    plane.samples.resize(size_t(w) * h);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) plane.samples[size_t(y) * w + x] = uint16_t(1000 + perColumn * x);
    return plane;
}

// The comparisons are exact, so a fitted projective matrix that merely comes close to a similarity
// does not count as one.
bool isSimilarity(const FrameTransform& T) {
    return T.h[6] == 0 && T.h[7] == 0 && T.h[0] == T.h[4] && T.h[1] == -T.h[3];
}

// The corners are the centres of the outermost pixels. Between two transforms without perspective
// terms the distance is largest at a corner, so this bounds the error over the whole frame.
double worstCornerError(const FrameTransform& a, const FrameTransform& b, int32_t w, int32_t h) {
    double worst = 0;
    for (double x : {0.0, w - 1.0})
        for (double y : {0.0, h - 1.0}) {
            const MappedPoint p = mapPoint(a, w, h, x, y), q = mapPoint(b, w, h, x, y);
            worst = std::max(worst, std::hypot(p.x - q.x, p.y - q.y));
        }
    return worst;
}

// Positions count from the centre, so x gains k times the height above or below it. The shift
// (0.8, -0.6) equals the estimate the test starts from, which leaves only the shear to be found.
FrameTransform shear(double k) { return FrameTransform{{1, k, 0.8, 0, 1, -0.6, 0, 0}}; }

}  // namespace

TEST(Refine, SelfTestSceneWithinAFewHundredthsOfAPixel) {
    const Luma16 a = alignmentScene(false), b = alignmentScene(true);
    AlignFrame reference, moving;
    reference.work = workingImageOf(a), moving.work = workingImageOf(b);
    const MotionEstimate estimate = estimateMotion(reference, moving, false, true);
    const std::vector<RefPoint> points = analyzeReference(a);
    // With 127 points refineTransform returns the estimate's own similarity, as the next test
    // checks, so below this count the errors would measure only the coarse search.
    ASSERT_GE(points.size(), 128u);
    const FrameTransform T = refineTransform(b, points, estimate);
    const double errTx = std::fabs(T.h[2] - 2.35), errTy = std::fabs(T.h[5] + 1.7);
    std::printf("scene refined: err_tx %.4f px, err_ty %.4f px (coarse estimate %.3f, %.3f; %zu points)\n", errTx,
                errTy, estimate.tx, estimate.ty, points.size());
    EXPECT_LT(errTx, 0.08);
    EXPECT_LT(errTy, 0.08);
}

TEST(Refine, CasesOfTheRefinement) {
    const int32_t w = 320, h = 240;
    const tvtest::SmoothScene scene(21, w, h);
    const Luma16 reference = planeOf(scene, w, h, identityTransform());
    const std::vector<RefPoint> all = analyzeReference(reference);
    ASSERT_GE(all.size(), 1000u);
    const std::vector<RefPoint> few(all.begin(), all.begin() + 127);
    const FrameTransform motion = similarityTransform(1, 0.01f, 3.4f, -2.2f);
    const Luma16 moved = planeOf(scene, w, h, motion);
    const Luma16 narrow = planeOf(scene, 63, h, motion);
    // The exact cases are those where no fit is made or none is needed: too few points or too
    // narrow a plane gives back the estimate, and an estimate of only 0.03 pixels becomes the
    // plain identity.
    struct Case {
        const char* name;
        const Luma16& frame;
        const std::vector<RefPoint>& points;
        MotionEstimate estimate;
        FrameTransform expected;  // compared exactly, or to within a tenth of a pixel at the corners
        bool exact;
    } cases[] = {
        {"identical frame, identity estimate", reference, all, {}, identityTransform(), true},
        {"127 points: the estimate's similarity",
         moved,
         few,
         {1, 0.012f, 3, -2},
         similarityTransform(1, 0.012f, 3, -2),
         true},
        {"127 points, near-identity estimate", moved, few, {1, 0, 0.03f, 0}, identityTransform(), true},
        {"plane under 64 pixels wide", narrow, all, {1, 0.012f, 3, -2}, similarityTransform(1, 0.012f, 3, -2), true},
        {"rotation and shift from a rough estimate", moved, all, {1, 0.0f, 2.5f, -1.5f}, motion, false},
    };
    for (const auto& c : cases) {
        const FrameTransform T = refineTransform(c.frame, c.points, c.estimate);
        if (c.exact) {
            // This compares bits, which is stricter than ==: a -0.0 where 0.0 is expected would
            // fail.
            EXPECT_EQ(std::memcmp(T.h, c.expected.h, sizeof T.h), 0) << c.name;
        } else {
            EXPECT_LT(worstCornerError(T, c.expected, w, h), 0.1) << c.name;
        }
    }

    // A 3 % shear is beyond any similarity; the projective fit takes it. At 6 % the fit would move a corner more
    // than 0.02 * D from the similarity, so the similarity is kept.
    const FrameTransform taken = refineTransform(planeOf(scene, w, h, shear(0.03)), all, {1, 0, 0.8f, -0.6f});
    EXPECT_FALSE(isSimilarity(taken));
    EXPECT_LT(worstCornerError(taken, shear(0.03), w, h), 0.15);
    const FrameTransform kept = refineTransform(planeOf(scene, w, h, shear(0.06)), all, {1, 0, 0.8f, -0.6f});
    EXPECT_TRUE(isSimilarity(kept));
}

TEST(Refine, PlausibilityAndRobustRms) {
    const int32_t w = 300, h = 200;  // D = 300, so corners may move 6 pixels
    const FrameTransform S = similarityTransform(1, 0, 2, 1);
    // The determinant cases pass the same matrix as P and S, so no corner moves and only the
    // determinant can reject them. The corner cases shift by 9 and 4.5 pixels, either side of the
    // limit of 6.
    struct Case {
        const char* name;
        FrameTransform P, S;
        bool plausible;
    } cases[] = {
        {"the similarity itself", S, S, true},
        {"determinant 0.8, corners unmoved", FrameTransform{{0.8, 0, 2, 0, 1, 1, 0, 0}},
         FrameTransform{{0.8, 0, 2, 0, 1, 1, 0, 0}}, false},
        {"determinant 1.2, corners unmoved", FrameTransform{{1.2, 0, 0, 0, 1, 0, 0, 0}},
         FrameTransform{{1.2, 0, 0, 0, 1, 0, 0, 0}}, false},
        {"a corner 0.03 D away", FrameTransform{{1, 0, 2 + 9, 0, 1, 1, 0, 0}}, S, false},
        {"a corner 0.015 D away", FrameTransform{{1, 0, 2 + 4.5, 0, 1, 1, 0, 0}}, S, true},
    };
    for (const auto& c : cases) EXPECT_EQ(plausibleProjective(c.P, c.S, w, h), c.plausible) << c.name;

    const tvtest::SmoothScene scene(4, w, h);
    const Luma16 plane = planeOf(scene, w, h, identityTransform());
    const std::vector<RefPoint> points = analyzeReference(plane);
    const RobustFit same = robustRms(plane, points, identityTransform(), 0.12f);
    EXPECT_LT(same.rms, 1e-5);
    EXPECT_EQ(same.inlierFraction, 1.0);
    // A shift of 10000 pixels puts every point outside the plane. The error is then 1e9 and not 0,
    // so a choice by lowest error cannot take a fit without inliers for a perfect one.
    const RobustFit away = robustRms(plane, points, FrameTransform{{1, 0, 1e4, 0, 1, 0, 0, 0}}, 0.12f);
    EXPECT_EQ(away.inlierFraction, 0.0);
    EXPECT_EQ(away.rms, 1e9);
    EXPECT_GT(robustRms(plane, points, FrameTransform{{1, 0, 1.5, 0, 1, 0, 0, 0}}, 0.12f).rms, 10 * same.rms);
}

TEST(Refine, BicubicSamples) {
    const Luma16 ramp = rampPlane(10, 6, 300);
    // On a whole position the sample must come back bit for bit: 1000 + 300 * 4 = 2200, over
    // 65535. Between positions a rounding error of 1e-7 is allowed.
    EXPECT_EQ(detail::sampleBicubic(ramp, 4, 2), float((1000 + 1200) / 65535.0));
    EXPECT_NEAR(detail::sampleBicubic(ramp, 4.25, 2.5), (1000 + 300 * 4.25) / 65535.0, 1e-7);  // linear stays linear
    EXPECT_EQ(detail::sampleBicubic(ramp, -3, -1), float(1000 / 65535.0));                     // clamped to (0, 0)
    EXPECT_EQ(detail::sampleBicubic(ramp, 50, 2), float((1000 + 2700) / 65535.0));  // clamped to the last column
}

TEST(Refine, IdenticalWithAnyThreadCount) {
    tvtest::ForcedThreads forcedThreads(1);
    const int32_t w = 320, h = 240;
    const tvtest::SmoothScene scene(9, w, h);
    const std::vector<RefPoint> points = analyzeReference(planeOf(scene, w, h, identityTransform()));
    // The unequal diagonal and the perspective terms are beyond a similarity, so the projective
    // fit has work to do here too.
    const Luma16 frame = planeOf(scene, w, h, FrameTransform{{1.002, 0.015, 1.7, -0.012, 0.999, -2.4, 1e-6, -2e-6}});
    forcedThreads.set(1);
    const FrameTransform one = refineTransform(frame, points, {1, 0.01f, 1.5f, -2.2f});
    for (unsigned t : {2u, 7u, 32u}) {
        forcedThreads.set(t);
        const FrameTransform T = refineTransform(frame, points, {1, 0.01f, 1.5f, -2.2f});
        // Floating-point sums depend on the order of addition, so sums split by the number of
        // threads would differ in their last bits and fail here.
        EXPECT_EQ(std::memcmp(T.h, one.h, sizeof T.h), 0) << t;
    }
}

TEST(ReferenceAnalysis, PointsOfThePlane) {
    // The ramp is steep enough to qualify and the plane tall enough; the width of 63 alone leaves
    // it without points.
    EXPECT_TRUE(analyzeReference(rampPlane(63, 1000, 800)).empty());
    EXPECT_TRUE(analyzeReference(rampPlane(100, 100, 0)).empty());  // inner 84 x 84, flat
    EXPECT_TRUE(analyzeReference(rampPlane(81, 81, 40)).empty());   // score 0.00061
    // 800 per column scores 0.0122: every examined pixel, in 5 x 5 cells of the 65 x 65 inner area (margins 8),
    // every second row and column from each cell's first.
    const std::vector<RefPoint> steep = analyzeReference(rampPlane(81, 81, 800));
    size_t expected = 0;
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j) {
            const int rows = 65 * (i + 1) / 5 - 65 * i / 5, cols = 65 * (j + 1) / 5 - 65 * j / 5;
            // Each cell is 13 x 13, and taking every second row from the first gives (13 + 1) / 2
            // = 7, so 49 points per cell and 1225 in all.
            expected += size_t((rows + 1) / 2) * size_t((cols + 1) / 2);
        }
    EXPECT_EQ(steep.size(), expected);
    EXPECT_EQ(steep[0].x, 8);
    EXPECT_EQ(steep[0].y, 8);
    EXPECT_EQ(steep[0].value, float(1000 + 800 * 8) * kSampleScale);

    // 300 x 300: margins of 9, step 2; a textured plane fills cells of 56 or 57 pixels.
    const tvtest::SmoothScene scene(2, 300, 300);
    for (const RefPoint& p : analyzeReference(planeOf(scene, 300, 300, identityTransform()))) {
        ASSERT_TRUE(p.x >= 9 && p.x < 291 && p.y >= 9 && p.y < 291) << p.x << "," << p.y;
        ASSERT_GT(p.score, 0.012f);
    }
}

TEST(ReferenceAnalysis, StrongestPointsOfAFullCellKept) {
    // A noisy 2000 x 2000 plane: step 3, thousands of qualifying points per cell, of which 1600 are kept.
    Luma16 noisy = rampPlane(2000, 2000, 0);
    uint32_t state = 7;
    // The state wraps at 32 bits and its upper half becomes the sample, as the low bits of such a
    // generator repeat quickly. The fixed seed gives the same plane on every run.
    for (auto& s : noisy.samples) s = uint16_t((state = state * 1664525u + 1013904223u) >> 16);
    const std::vector<RefPoint> points = analyzeReference(noisy);
    ASSERT_EQ(points.size(), 25u * 1600u);
    // The first cell: rows and columns 62 .. 436; the weakest kept point is at least as strong as any left out.
    float weakestKept = 1e9f;
    // The points come cell by cell, so the first 1600 belong to the first cell.
    for (size_t i = 0; i < 1600; ++i) weakestKept = std::min(weakestKept, points[i].score);
    std::set<std::pair<float, float>> kept;
    for (size_t i = 0; i < 1600; ++i) kept.insert({points[i].x, points[i].y});
    float strongestLeft = 0;
    size_t qualifying = 0;
    for (int32_t y = 62; y < 62 + 1876 / 5; y += 3)
        for (int32_t x = 62; x < 62 + 1876 / 5; x += 3) {
            auto p = [&](int32_t xx, int32_t yy) { return float(noisy.samples[size_t(yy) * 2000 + xx]); };
            // This has to follow the score of analyzeReference to the last bit, or a point right
            // at the cut could seem stronger than the weakest one kept.
            const float score = std::fabs((p(x + 1, y) - p(x - 1, y)) * 7.6295109e-06f) +
                                std::fabs((p(x, y + 1) - p(x, y - 1)) * 7.6295109e-06f);
            if (score <= 0.012f) continue;
            ++qualifying;
            if (!kept.count({float(x), float(y)})) strongestLeft = std::max(strongestLeft, score);
        }
    // The cell has 125 x 125 = 15625 candidates. Unless more than 1600 qualify, nothing is left
    // out, strongestLeft stays 0 and the last check proves nothing.
    EXPECT_GT(qualifying, 1600u);
    // Equality is allowed, because points of equal score may fall on either side of the cut.
    EXPECT_GE(weakestKept, strongestLeft);
}
