/*
 * Checks the image filters against slow reference versions and against each other, mostly bit for
 * bit. The references compute blur and box mean pixel by pixel, while the guided filter's
 * reference is built from the library's own box means, which are themselves compared with the
 * naive ones. Variants that deliver or request single rows are gathered into whole images by
 * adapters that turn a missing or repeated row into NaN, so that the same comparison catches it.
 * The remaining tests run the filters under different thread counts and two at a time, expecting
 * unchanged results.
 */
#include "filters/filters.h"
#include "filters/filters_internal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <thread>

#include "base/parallel_rows.h"
#include "filters/filter_kernels.h"
#include "test_support.h"

using namespace tv;
using tvtest::randomGray;
using tvtest::sameBits;

namespace {

// Coordinates outside the image are clamped to the nearest edge pixel, so x = -2 reads column 0.
// This is the border rule the blur is held to.
float at(const GrayImage& g, int32_t x, int32_t y) {
    x = std::min(std::max(x, 0), g.width - 1), y = std::min(std::max(y, 0), g.height - 1);
    return g.data[size_t(y) * g.width + x];
}

// Naive oracles written from the formulas, one pixel at a time.
GrayImage naiveBlur(const GrayImage& s) {
    // The horizontal pass is stored as float in t before the vertical pass reads it, so rounding
    // happens between the two.
    GrayImage t(s.width, s.height), o(s.width, s.height);
    // The weights add up to 1: 0.375 + 2 * 0.0625 + 2 * 0.25. The grouping of the sums matters as
    // well, since float addition is not associative and results are compared by their bits;
    // regrouping the terms here could make the comparison fail.
    auto tap = [](float m2, float m1, float c, float p1, float p2) {
        return c * 0.375f + ((m2 + p2) * 0.0625f + (m1 + p1) * 0.25f);
    };
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x)
            t.data[y * s.width + x] =
                tap(at(s, x - 2, y), at(s, x - 1, y), at(s, x, y), at(s, x + 1, y), at(s, x + 2, y));
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x)
            o.data[y * s.width + x] =
                tap(at(t, x, y - 2), at(t, x, y - 1), at(t, x, y), at(t, x, y + 1), at(t, x, y + 2));
    return o;
}

// Unlike the blur, the box mean does not repeat edge pixels: the window is cut at the border and
// the sum divided by the n samples left. Sums are kept in double and rounded to float once per
// pass, horizontally first, which the bitwise comparisons depend on.
GrayImage naiveBoxMean(const GrayImage& s, int r) {
    const int rx = std::min(s.width - 1, r), ry = std::min(s.height - 1, r);
    GrayImage t(s.width, s.height), o(s.width, s.height);
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x) {
            double sum = 0;
            int n = 0;
            for (int i = std::max(0, x - rx); i <= std::min(s.width - 1, x + rx); ++i) sum += at(s, i, y), ++n;
            t.data[y * s.width + x] = float(sum / n);
        }
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x) {
            double sum = 0;
            int n = 0;
            for (int j = std::max(0, y - ry); j <= std::min(s.height - 1, y + ry); ++j) sum += at(t, x, j), ++n;
            o.data[y * s.width + x] = float(sum / n);
        }
    return o;
}

// The guided filter composed of whole box means, each stored before the next pass reads it.
GrayImage guidedFilterOfStoredMeans(const GrayImage& I, const GrayImage& p, int r, float eps) {
    // Each output is a local linear function of the guide, a * I + b. The slope a is the
    // covariance of guide and input divided by the guide's variance plus eps; both statistics come
    // from box means as the mean of the product less the product of the means.
    const GrayImage mp = boxMean(p, r), cIp = detail::boxMeanOfProduct(I, p, r), mI = boxMean(I, r);
    const GrayImage cII = detail::boxMeanOfProduct(I, I, r);
    GrayImage a(I.width, I.height), b(I.width, I.height);
    for (size_t i = 0; i < a.data.size(); ++i) {
        float var = cII.data[i] - mI.data[i] * mI.data[i];
        // Rounding can push the variance of a flat area slightly below zero. Written as a negated
        // comparison, the test also turns NaN into zero.
        if (!(var > 0.0f)) var = 0.0f;
        a.data[i] = (cIp.data[i] - mI.data[i] * mp.data[i]) / (var + eps);
        b.data[i] = mp.data[i] - a.data[i] * mI.data[i];
    }
    // Every pixel lies in several windows, each with its own a and b, so the coefficients are
    // averaged before they are applied to the guide.
    const GrayImage ma = boxMean(a, r), mb = boxMean(b, r);
    GrayImage out(I.width, I.height);
    for (size_t i = 0; i < out.data.size(); ++i) out.data[i] = ma.data[i] * I.data[i] + mb.data[i];
    return out;
}

// boxMeanRows gathered into an image; any sample handed over other than exactly once stays NaN.
GrayImage gatheredBoxMeanRows(const GrayImage& g, int r) {
    GrayImage out(g.width, g.height, std::nanf(""));
    std::vector<int> handed(g.data.size(), 0);
    // Columns run from x0 up to but not including x1, and means[0] belongs to x0. A second
    // delivery of a sample overwrites the first with NaN, even if the values agree.
    boxMeanRows(g, r, [&](int32_t y, int32_t x0, int32_t x1, const float* means) {
        for (size_t i = size_t(y) * g.width + x0, j = 0; i < size_t(y) * g.width + x1; ++i, ++j)
            out.data[i] = ++handed[i] == 1 ? means[j] : std::nanf("");
    });
    return out;
}

// Rows handed over one at a time (by expandBilinearRows or blur5Rows) gathered into a width x height image, as
// gatheredBoxMeanRows.
template <typename HandOver>
GrayImage gatheredRows(int32_t width, int32_t height, HandOver&& handOver) {
    // Starting from NaN makes a row that is never handed over visible in the comparison. Each row
    // has its own counter.
    GrayImage out(width, height, std::nanf(""));
    std::vector<int> handed(size_t(height), 0);
    handOver([&](int32_t y, const float* row) {
        const bool once = ++handed[size_t(y)] == 1;
        for (int32_t x = 0; x < width; ++x) out.data[size_t(y) * width + x] = once ? row[x] : std::nanf("");
    });
    return out;
}

GrayImage gatheredExpandedRows(const GrayImage& g, int32_t width, int32_t height) {
    return gatheredRows(width, height, [&](const ExpandedRow& take) { expandBilinearRows(g, width, height, take); });
}

GrayImage gatheredBlurredRows(const GrayImage& g) {
    return gatheredRows(g.width, g.height, [&](const BlurredRow& take) { blur5Rows(g, take); });
}

// reduceHalfOfRows of g's rows, each asked for once; a row asked for again is handed over as NaN.
GrayImage reducedFromRows(const GrayImage& g) {
    // The counters are atomic so that the count holds even when rows are requested from several
    // threads at once.
    std::vector<std::atomic<int>> asked(size_t(g.height));
    return reduceHalfOfRows(g.width, g.height, [&](int32_t y, float* row) {
        const bool once = ++asked[size_t(y)] == 1;
        for (int32_t x = 0; x < g.width; ++x) row[x] = once ? g.data[size_t(y) * g.width + x] : std::nanf("");
    });
}

// A filter under a common signature, with a name for failure messages, so that one loop can run
// them all.
struct Filter {
    const char* name;
    std::function<GrayImage(const GrayImage&)> run;
};

// Extra parameters are fixed here, and the expansions follow the size of the input. The guided
// filter uses the image as guide for its own blurred copy, so it gets two inputs of equal size
// from one.
std::vector<Filter> allFilters() {
    return {
        {"blur5", [](const GrayImage& g) { return blur5(g); }},
        {"blur5Rows", [](const GrayImage& g) { return gatheredBlurredRows(g); }},
        {"reduceHalf", [](const GrayImage& g) { return reduceHalf(g); }},
        {"reduceHalfOfRows", [](const GrayImage& g) { return reducedFromRows(g); }},
        {"boxMean 3", [](const GrayImage& g) { return boxMean(g, 3); }},
        {"boxMean 64", [](const GrayImage& g) { return boxMean(g, 64); }},
        {"boxMeanRows 5", [](const GrayImage& g) { return gatheredBoxMeanRows(g, 5); }},
        {"expandBilinear", [](const GrayImage& g) { return expandBilinear(g, 2 * g.width + 1, 2 * g.height); }},
        {"expandBilinearRows",
         [](const GrayImage& g) { return gatheredExpandedRows(g, 2 * g.width, 2 * g.height + 1); }},
        {"guidedFilter", [](const GrayImage& g) { return guidedFilter(g, blur5(g), 4, 2e-4f); }},
    };
}

}  // namespace

TEST(Filters, EdgeCases) {
    // Weights adding up to exactly 1 must leave a constant image untouched. In a 1 x 1 image each
    // tap is clamped to the single pixel.
    GrayImage ones(7, 5, 1.0f);
    EXPECT_EQ(blur5(ones).data, ones.data);
    GrayImage one(1, 1, 0.3f);
    EXPECT_EQ(blur5(one).data, one.data);
    // Halving rounds up, as even columns and rows are kept: width 5 keeps 0, 2 and 4, giving 3.
    struct Size {
        int w, h, ow, oh;
    } sizes[] = {{5, 3, 3, 2}, {1, 7, 1, 4}, {5, 5, 3, 3}, {4, 4, 2, 2}, {2, 1, 1, 1}, {1, 1, 1, 1}};
    for (auto s : sizes) {
        GrayImage g = randomGray(s.w, s.h, 3);
        GrayImage r = reduceHalf(g);
        EXPECT_EQ(r.width, s.ow) << s.w << "x" << s.h;
        EXPECT_EQ(r.height, s.oh) << s.w << "x" << s.h;
        EXPECT_EQ(r.data[0], blur5(g).data[0]);
    }
    GrayImage row(3, 1);
    row.data = {1, 2, 3};
    // The end windows hold two samples, (1 + 2) / 2 = 1.5 and (2 + 3) / 2 = 2.5.
    EXPECT_EQ(boxMean(row, 1).data, (FloatBuffer{1.5f, 2.0f, 2.5f}));
    EXPECT_EQ(boxMean(row, 0).data, row.data);
    EXPECT_EQ(boxMean(one, 5).data, one.data);
    GrayImage wide = randomGray(9, 4, 5);
    // A radius beyond both sides makes each window the whole image, so every sample is the overall
    // mean. The tolerance allows for float rounding between the passes.
    const GrayImage whole = boxMean(wide, 100);
    double mean = 0;
    for (float v : wide.data) mean += v;
    mean /= wide.data.size();
    for (float v : whole.data) EXPECT_NEAR(v, mean, 1e-6);
    GrayImage pair(2, 1);
    pair.data = {0, 1};
    // Output column x samples the source at x * 2 / 4, that is 0, 0.5, 1 and 1.5; the last is
    // clamped to the final pixel.
    EXPECT_EQ(expandBilinear(pair, 4, 1).data, (FloatBuffer{0, 0.5f, 1, 1}));
    EXPECT_EQ(expandBilinear(one, 3, 2).data, FloatBuffer(6, 0.3f));
    const GrayImage constant(20, 15, 0.4f);
    // A constant input has no covariance with any guide, so the slope is near zero and the
    // constant comes back, up to rounding.
    for (float v : guidedFilter(randomGray(20, 15, 1), constant, 3, 1e-4f).data) EXPECT_NEAR(v, 0.4f, 1e-5);
    const GrayImage input = randomGray(20, 15, 2);
    // A guide of another size, or a radius of zero, returns the input unchanged instead of
    // failing.
    EXPECT_EQ(guidedFilter(randomGray(19, 15, 1), input, 3, 1e-4f).data, input.data);
    EXPECT_EQ(guidedFilter(input, input, 0, 1e-4f).data, input.data);
}

TEST(Filters, GuidedFilterZeroesWhatIsNotPositiveAsAPassOverItsResultWould) {
    // NaN fails the comparison and becomes 0, just like a negative value.
    auto zeroUnlessPositive = [](GrayImage g) {
        for (float& v : g.data) v = v > 0.0f ? v : 0.0f;
        return g;
    };
    for (int h : {1, 17, 600}) {
        const GrayImage g = randomGray(29, h, h);
        GrayImage p = randomGray(29, h, h + 1);
        for (float& v : p.data) v -= 0.5f;
        // With radius 0 the input is passed through, so this NaN reaches the zeroing directly;
        // with larger radii it first spreads through the means.
        p.data[p.data.size() / 2] = std::numeric_limits<float>::quiet_NaN();
        for (int r : {0, 1, 6}) {
            EXPECT_TRUE(sameBits(guidedFilter(g, p, r, 1e-4f, true), zeroUnlessPositive(guidedFilter(g, p, r, 1e-4f))))
                << "h " << h << " r " << r;
        }
        // A guide of another size leaves the input as it is, but for the zeroing.
        EXPECT_TRUE(sameBits(guidedFilter(randomGray(28, h, 1), p, 3, 1e-4f, true), zeroUnlessPositive(p)));
    }
}

TEST(Filters, BoxMeansOfTallImagesMatchTheFormula) {
    // Taller than the band of rows the box mean holds at once, so its ring of rows wraps several times.
    const GrayImage g = randomGray(37, 1500, 9);
    for (int r : {1, 7, 64}) {
        EXPECT_TRUE(sameBits(boxMean(g, r), naiveBoxMean(g, r))) << r;
        // Squares are rounded to float before averaging, so the product mean must round each
        // product in the same way to match.
        GrayImage square = g;
        for (float& v : square.data) v = v * v;
        EXPECT_TRUE(sameBits(detail::boxMeanOfProduct(g, g, r), boxMean(square, r))) << r;
        EXPECT_TRUE(sameBits(gatheredBoxMeanRows(g, r), boxMean(g, r))) << r;
        const GrayImage p = blur5(g);
        EXPECT_TRUE(sameBits(guidedFilter(g, p, r, 2e-4f), guidedFilterOfStoredMeans(g, p, r, 2e-4f))) << r;
    }
}

TEST(Filters, MatchNaiveFormulas) {
    // The smallest sizes are narrower than the blur's five taps, so both borders affect the same
    // pixel, and radius 7 exceeds many of them.
    for (int w : {1, 2, 3, 4, 5, 7, 8, 9, 67}) {
        for (int h : {1, 2, 5, 17}) {
            const GrayImage g = randomGray(w, h, w * 100 + h);
            const GrayImage blurred = naiveBlur(g);
            EXPECT_TRUE(sameBits(blur5(g), blurred)) << w << "x" << h;
            EXPECT_TRUE(sameBits(gatheredBlurredRows(g), blurred)) << w << "x" << h;
            GrayImage evens((w + 1) / 2, (h + 1) / 2);
            for (int y = 0; y < evens.height; ++y)
                for (int x = 0; x < evens.width; ++x)
                    evens.data[size_t(y) * evens.width + x] = blurred.data[size_t(2 * y) * w + 2 * x];
            EXPECT_TRUE(sameBits(reduceHalf(g), evens)) << w << "x" << h;
            EXPECT_TRUE(sameBits(reducedFromRows(g), evens)) << w << "x" << h;
            for (auto [ew, eh] : {std::pair{2 * w, 2 * h}, std::pair{2 * w + 1, 2 * h + 1}})
                EXPECT_TRUE(sameBits(gatheredExpandedRows(g, ew, eh), expandBilinear(g, ew, eh))) << ew << "x" << eh;
            const GrayImage p = randomGray(w, h, w * 100 + h + 1);
            for (int r : {1, 2, 7}) {
                EXPECT_TRUE(sameBits(boxMean(g, r), naiveBoxMean(g, r))) << w << "x" << h << " r" << r;
                EXPECT_TRUE(sameBits(gatheredBoxMeanRows(g, r), naiveBoxMean(g, r))) << w << "x" << h << " r" << r;
                EXPECT_TRUE(sameBits(guidedFilter(g, p, r, 1e-4f), guidedFilterOfStoredMeans(g, p, r, 1e-4f)))
                    << w << "x" << h << " r" << r;
            }
        }
    }
}

TEST(Filters, ThreadCountChangesNothing) {
    tvtest::ForcedThreads forcedThreads(1);
    for (int h : {1, 2, 31, 300}) {
        const GrayImage g = randomGray(53, h, h);
        for (const auto& f : allFilters()) {
            // The loop below leaves the count at 32, so it is set back to one before the next
            // filter's reference is computed.
            forcedThreads.set(1);
            const GrayImage base = f.run(g);
            // For heights 1 and 2 most of these counts exceed the number of rows.
            for (unsigned t : {2u, 3u, 7u, 8u, 32u}) {
                forcedThreads.set(t);
                EXPECT_TRUE(sameBits(f.run(g), base)) << f.name << " h " << h << " threads " << t;
            }
        }
    }
}

TEST(Filters, BoxMeansOnTwoThreadsAtOnceMatchOneAtATime) {
    // The second box mean running meanwhile works in rows of its own, not in those the first is using.
    const GrayImage a = randomGray(300, 700, 11), b = randomGray(500, 600, 12);
    // Both references are computed before the second thread exists, with nothing else running
    // beside them.
    const GrayImage aMean = guidedFilter(a, blur5(a), 9, 2e-4f), bMean = boxMean(b, 5);
    for (int round = 0; round < 3; ++round) {
        GrayImage aAgain, bAgain;
        std::thread other([&] { aAgain = guidedFilter(a, blur5(a), 9, 2e-4f); });
        bAgain = boxMean(b, 5);
        // The other thread writes aAgain, so it must have ended before the comparison reads it.
        other.join();
        EXPECT_TRUE(sameBits(aAgain, aMean));
        EXPECT_TRUE(sameBits(bAgain, bMean));
    }
}
