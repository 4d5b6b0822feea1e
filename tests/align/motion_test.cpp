#include "align/motion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <utility>

#include "base/parallel_rows.h"
#include "filters/filters.h"
#include "test_support.h"

using namespace tv;

namespace {

// The working image of a view: position q shows the scene at M^-1(q), M the motion (s, theta, t) about the
// centre, so that the first view's p and the second's M(p) show the same point.
AlignFrame view(const tvtest::SmoothScene& scene, int32_t w, int32_t h, const MotionEstimate& m) {
    AlignFrame f;
    f.work = GrayImage(w, h);
    f.fullWidth = w, f.fullHeight = h;
    const double cx = (w - 1) / 2.0, cy = (h - 1) / 2.0, c = std::cos(m.theta), s = std::sin(m.theta);
    ParallelRows(h, [&](int32_t y0, int32_t y1) {
        for (int32_t y = y0; y < y1; ++y)
            for (int32_t x = 0; x < w; ++x) {
                const double X = x - cx - m.tx, Y = y - cy - m.ty;
                f.work.data[size_t(y) * w + x] =
                    float(scene.at((c * X + s * Y) / m.s + cx, (-s * X + c * Y) / m.s + cy));
            }
    });
    return f;
}

// Largest distance between where two motions take the corners of a w x h image.
double cornerError(const MotionEstimate& a, const MotionEstimate& b, int32_t w, int32_t h) {
    double worst = 0;
    const double cx = (w - 1) / 2.0, cy = (h - 1) / 2.0;
    for (double x : {0.0, w - 1.0})
        for (double y : {0.0, h - 1.0}) {
            auto map = [&](const MotionEstimate& m) {
                const double X = x - cx, Y = y - cy, c = std::cos(m.theta), s = std::sin(m.theta);
                return std::make_pair(m.s * (c * X - s * Y) + cx + m.tx, m.s * (s * X + c * Y) + cy + m.ty);
            };
            const auto p = map(a), q = map(b);
            worst = std::max(worst, std::hypot(p.first - q.first, p.second - q.second));
        }
    return worst;
}

bool isIdentity(const MotionEstimate& m) { return m.s == 1.0f && m.theta == 0.0f && m.tx == 0.0f && m.ty == 0.0f; }

}  // namespace

TEST(Motion, RecoversKnownMotions) {
    const int32_t w = 640, h = 480;
    const tvtest::SmoothScene scene(7, w, h);
    const AlignFrame first = view(scene, w, h, MotionEstimate{});
    struct Case {
        const char* name;
        MotionEstimate truth;
        bool breathing;
    } cases[] = {
        {"whole shift", {1, 0, 3, 0}, false},
        {"fractional shift", {1, 0, 2.35f, -1.7f}, false},
        {"large shift", {1, 0, -17.6f, 11.2f}, false},
        {"shift and rotation", {1, 0.008f, 4.5f, -2.25f}, false},
        {"largest rotation", {1, -0.02f, -1.5f, 3.0f}, false},
        {"breathing out", {1.01f, 0.005f, 1.2f, -0.8f}, true},
        {"breathing in", {0.99f, -0.01f, -2.6f, 0.4f}, true},
        {"no breathing searched", {1, 0.0f, 0.75f, 0.5f}, true},
    };
    double worst = 0;
    for (const auto& c : cases) {
        const AlignFrame second = view(scene, w, h, c.truth);
        const MotionEstimate m = estimateMotion(first, second, c.breathing, false);
        const double error = cornerError(m, c.truth, w, h);
        worst = std::max(worst, error);
        EXPECT_LT(error, 0.05) << c.name << ": s " << m.s << " theta " << m.theta << " t " << m.tx << ", " << m.ty;
        if (!c.breathing) {
            EXPECT_EQ(m.s, 1.0f) << c.name;
        }
        EXPECT_LT(cornerError(estimateMotion(first, second, c.breathing, true), c.truth, w, h), 0.05)
            << c.name << " unfiltered finest level";
    }
    std::printf("worst corner error over the motions: %.4f working pixels\n", worst);
}

TEST(Motion, DegenerateInputsGiveTheIdentity) {
    const tvtest::SmoothScene scene(3, 300, 300);
    const AlignFrame a = view(scene, 300, 200, MotionEstimate{});
    for (bool breathing : {false, true}) {
        EXPECT_TRUE(isIdentity(estimateMotion(a, a, breathing, false))) << breathing;
        EXPECT_TRUE(isIdentity(estimateMotion(a, a, breathing, true))) << breathing;
    }

    // Flat images: every search candidate costs only its distance term, and zero gradients make every step 0.
    // With breathing the scales tie at (0, 0), and the first of them is kept.
    AlignFrame flat1, flat2;
    flat1.work = GrayImage(120, 90, 0.3f), flat2.work = GrayImage(120, 90, 0.6f);
    EXPECT_TRUE(isIdentity(estimateMotion(flat1, flat2, false, false)));
    const MotionEstimate tie = estimateMotion(flat1, flat1, true, false);
    EXPECT_EQ(tie.s, 0.984f);
    EXPECT_EQ(tie.theta, 0.0f);
    EXPECT_EQ(tie.tx, 0.0f);
    EXPECT_EQ(tie.ty, 0.0f);

    // Too small to search: a smaller side below 32, or a side below 16; and images of different sizes.
    const MotionEstimate shift{1, 0, 3, 0};
    for (auto [w, h] : {std::pair{20, 20}, {15, 40}, {40, 31}}) {
        const tvtest::SmoothScene s(5, w, h);
        EXPECT_TRUE(isIdentity(estimateMotion(view(s, w, h, {}), view(s, w, h, shift), true, false))) << w << "x" << h;
    }
    EXPECT_TRUE(isIdentity(estimateMotion(a, view(scene, 300, 201, shift), false, false)));
}

TEST(Motion, IdenticalWithAnyThreadCount) {
    tvtest::ForcedThreads forcedThreads(1);
    const tvtest::SmoothScene scene(11, 400, 300);
    const AlignFrame a = view(scene, 400, 300, {}), b = view(scene, 400, 300, {1.004f, 0.006f, 2.2f, -3.1f});
    forcedThreads.set(1);
    const MotionEstimate one = estimateMotion(a, b, true, false);
    for (unsigned t : {2u, 7u, 32u}) {
        forcedThreads.set(t);
        const MotionEstimate m = estimateMotion(a, b, true, false);
        EXPECT_EQ(std::memcmp(&m, &one, sizeof m), 0) << t;
    }
}

TEST(Motion, SobelAndStructure) {
    // A horizontal ramp of slope 1: gx = 8 inside, 4 where a clamped neighbour repeats the edge; gy = 0.
    GrayImage ramp(5, 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) ramp.data[y * 5 + x] = float(x);
    const GrayImage g = sobelMagnitude(ramp);
    for (int y = 0; y < 3; ++y) {
        EXPECT_EQ(g.data[y * 5 + 0], 1.0f);
        EXPECT_EQ(g.data[y * 5 + 2], 2.0f);
        EXPECT_EQ(g.data[y * 5 + 4], 1.0f);
    }
    // Contrast normalisation: a step ten times stronger gives a structure response far less than ten times
    // stronger.
    GrayImage weak(40, 30, 0.1f), strong(40, 30, 0.1f);
    for (int y = 0; y < 30; ++y)
        for (int x = 20; x < 40; ++x) weak.data[y * 40 + x] = 0.15f, strong.data[y * 40 + x] = 0.6f;
    const float sw = structureImage(weak).data[15 * 40 + 20], ss = structureImage(strong).data[15 * 40 + 20];
    EXPECT_GT(sw, 1.0f);
    EXPECT_LT(ss / sw, 3.0f);
    EXPECT_EQ(structureImage(GrayImage(9, 9, 0.5f)).data, FloatBuffer(81, 0.0f));
    // The division by the local mean, band by band in the Sobel image's own place, gives the bits of the plain
    // passes, also on an image tall enough for several bands of the box mean.
    for (const auto& [w, h] : {std::pair{37, 23}, std::pair{19, 1300}}) {
        const GrayImage I = tvtest::randomGray(w, h, w + h);
        GrayImage Q = sobelMagnitude(I);
        const GrayImage M = boxMean(Q, 8);
        for (size_t i = 0; i < Q.data.size(); ++i) Q.data[i] = Q.data[i] / (M.data[i] + 0.015f);
        EXPECT_TRUE(tvtest::sameBits(structureImage(I), blur5(Q))) << w << "x" << h;
    }
}

TEST(Motion, LinearSolver) {
    struct Case {
        const char* name;
        int32_t n;
        std::vector<double> A, b, x;
        bool ok;
    } cases[] = {
        {"nothing to solve", 0, {}, {}, {}, true},
        {"diagonal", 2, {2, 0, 0, 4}, {1, 1}, {0.5, 0.25}, true},
        {"needs a row swap", 3, {0, 1, 1, 2, 1, 0, 1, 0, 3}, {2, 3, 4}, {1, 1, 1}, true},
        {"singular", 2, {1, 2, 2, 4}, {1, 2}, {}, false},
        {"pivot below 1e-14", 1, {1e-15}, {1}, {}, false},
    };
    for (const auto& c : cases) {
        double x[8] = {};
        EXPECT_EQ(solveLinear(c.n, c.A.data(), c.b.data(), x), c.ok) << c.name;
        for (size_t i = 0; i < c.x.size(); ++i) EXPECT_NEAR(x[i], c.x[i], 1e-12) << c.name << " x" << i;
    }
}
