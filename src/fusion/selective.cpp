// Selective fusion. Per frame and level the evidence is the band energy of the luminance (the level less the
// expansion of the next), box-averaged, plus a share of the evidence of the level above, expanded; its sixth
// power weighs the frame's colour bands. Besides the shared filters, only elementwise loops: vector builds,
// scalar builds and any thread count give the same bits.
#include "fusion/selective.h"

#include <algorithm>

#include "base/parallel_rows.h"
#include "filters/filters.h"
#include "fusion/pyramid.h"

namespace tv {
namespace {

// The weight is (evidence / kEvidenceScale)^kPower: sharp enough that the clearly sharpest frame dominates a
// coefficient, soft enough that near-ties blend. The scale keeps typical evidence near 1, far from underflow.
constexpr float kEvidenceScale = 1e-4f;
constexpr int32_t kPower = 6;
// The share of the level above's evidence that a level adds to its own.
constexpr float kCarry = 0.1f;

}  // namespace

SelectiveAccumulator::SelectiveAccumulator(int32_t width, int32_t height, int32_t smoothing)
    : width_(width), height_(height), smoothing_(std::min(std::max(smoothing, 1), 64)) {
    allocateBandSums(width, height, pyramidLevelCount(width, height), levels_, levelSums_, levelWeights_);
}

bool SelectiveAccumulator::accumulate(int32_t, const Image16& frame) {
    const int32_t L = int32_t(levels_.widths.size()), t = L - 1;
    const int32_t radius = std::max(1, smoothing_ / 6);
    // Energy per level, finest first (level 0 averaged over the radius, coarser levels over half of it); the top
    // level's is its local contrast.
    std::vector<GrayImage> evidence(L);
    {
        GrayImage Y = GrayImage::uninitialized(width_, height_);
        toLuminance(frame, Y, height_);
        for (int32_t i = 0; i < t; ++i) {
            const int32_t w = levels_.widths[i], h = levels_.heights[i];
            GrayImage next = reduceHalf(Y);
            GrayImage e = GrayImage::uninitialized(w, h);
            expandBilinearRows(next, w, h, [&](int32_t y, const float* E) {
                const size_t o = size_t(y) * w;
                for (int32_t x = 0; x < w; ++x) {
                    const float d = Y.data[o + x] - E[x];
                    e.data[o + x] = d * d;
                }
            });
            Y = std::move(next);
            evidence[i] = boxMean(e, i == 0 ? radius : std::max(1, radius / 2));
        }
        const GrayImage mean = boxMean(Y, 2);
        GrayImage e = GrayImage::uninitialized(levels_.widths[t], levels_.heights[t]);
        forPixels(e.width, e.height, [&](size_t p) {
            const float d = Y.data[p] - mean.data[p];
            e.data[p] = d * d;
        });
        evidence[t] = boxMean(e, 2);
    }
    // Each level below the top adds a share of the evidence above it, from the top down.
    for (int32_t i = t - 1; i >= 0; --i) {
        GrayImage& e = evidence[i];
        expandBilinearRows(evidence[i + 1], e.width, e.height, [&](int32_t y, const float* E) {
            float* row = &e.data[size_t(y) * e.width];
            for (int32_t x = 0; x < e.width; ++x) row[x] = kCarry * E[x] + row[x];
        });
    }
    // The evidence becomes the weights, in place.
    const float inverseScale = 1.0f / kEvidenceScale;
    for (int32_t i = 0; i < L; ++i) {
        GrayImage& e = evidence[i];
        GrayImage& weights = levelWeights_[i];
        forPixels(e.width, e.height, [&](size_t p) {
            const float r = e.data[p] * inverseScale;
            float w = r;
            for (int32_t j = 1; j < kPower; ++j) w = w * r;
            w = w + 1e-12f;
            e.data[p] = w;
            weights.data[p] = w + weights.data[p];
        });
    }
    addWeightedBands(frame, levels_, evidence, levelSums_);
    ++framesAdded_;
    return true;
}

Image16 SelectiveAccumulator::finalize() {
    Image16 result;
    result.reset(width_, height_);
    if (framesAdded_ < 1) return result;
    const RgbPlanes R = collapseWeightedSums(levelSums_, levelWeights_, levels_);
    planesToImage16(R, result);
    return result;
}

}  // namespace tv
