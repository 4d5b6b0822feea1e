// Selective fusion. Per frame and level the evidence is the colour band energy (each plane's level less the
// expansion of the next, squared and summed), box-averaged; then, bottom-up, plus a share of the evidence
// below (reduced), and top-down, plus a share of the evidence above (expanded). Its sixth power weighs the
// frame's colour bands. Decisions are kept consistent across scales in the spirit of the subband consistency of
// Forster, Van De Ville, Berent, Sage and Unser (complex wavelets for extended depth of field, 2004): detail
// found at a fine scale supports the coarser bands of the same region, and a coarse decision carries into faint
// fine bands. Each plane's Gaussian levels are formed once a frame, for the evidence and then for the bands.
// Besides the shared filters, only elementwise loops: vector builds, scalar builds and any thread count give the
// same bits.
#include "fusion/selective.h"

#include <algorithm>

#include "base/parallel_rows.h"
#include "filters/filters.h"
#include "fusion/pyramid.h"

namespace tv {
namespace {

// The weight is (evidence / kEvidenceScale)^kPower: sharp enough that the clearly sharpest frame dominates a
// coefficient, soft enough that near-ties blend. The ratio is held within [kLeastRatio, kMostRatio] first, so
// that its power neither falls into subnormal numbers (slow, and all alike) nor overflows when a sum over
// thousands of frames is formed.
constexpr float kEvidenceScale = 1e-4f;
constexpr int32_t kPower = 6;
constexpr float kLeastRatio = 1e-6f, kMostRatio = 1e5f;
// Bottom-up, each level from the second adds this share of the evidence below it, reduced: where a frame holds
// fine detail in a region, its coarser bands there count for it too.
constexpr float kGather = 1.5f;
// Top-down, levels 0 and 1 add this share of the evidence above, expanded; coarser levels the second.
constexpr float kFineCarry = 0.1f, kCoarseCarry = 0.3f;

}  // namespace

SelectiveAccumulator::SelectiveAccumulator(int32_t width, int32_t height, int32_t smoothing)
    : width_(width), height_(height), smoothing_(std::min(std::max(smoothing, 1), 64)) {
    allocateBandSums(width, height, pyramidLevelCount(width, height), levels_, levelSums_, levelWeights_);
}

bool SelectiveAccumulator::accumulate(int32_t, const Image16& frame) {
    const int32_t L = int32_t(levels_.widths.size()), t = L - 1;
    // The band energy of the three colour planes, summed, per level; the top level's is its local contrast.
    // Colour counts: an occluding edge between two colours of one luminance is an edge all the same.
    // Each plane's levels are formed once, for the evidence and then for the bands.
    std::vector<GrayImage> evidence(L);
    for (int32_t i = 0; i < L; ++i) evidence[i] = GrayImage(levels_.widths[i], levels_.heights[i], 0.0f);
    std::vector<std::vector<GrayImage>> planes(3);
    GrayImage top = GrayImage::uninitialized(levels_.widths[t], levels_.heights[t]);
    for (int32_t k = 0; k < 3; ++k) {
        planes[k] = planeLevels(frame, k, levels_);
        forLevelRows(frame, k, levels_, planes[k], [&](int32_t i, int32_t y, const float* l, const float* U) {
            const int32_t w = levels_.widths[i];
            float* e = &evidence[i].data[size_t(y) * w];
            if (U) {
                for (int32_t x = 0; x < w; ++x) {
                    const float d = l[x] - U[x];
                    e[x] = d * d + e[x];
                }
            } else {
                std::copy(l, l + w, &top.data[size_t(y) * w]);
            }
        });
        const GrayImage mean = boxMean(top, 2);
        GrayImage& e = evidence[t];
        forPixels(e.width, e.height, [&](size_t p) {
            const float d = top.data[p] - mean.data[p];
            e.data[p] = d * d + e.data[p];
        });
    }
    top.release();
    // Windows: none at level 0, so that detail beside an edge is judged on its own; max(1, S / 6) at level 1,
    // max(1, S / 12) above, and 2 for the top's contrast.
    for (int32_t i = 1; i <= t; ++i) {
        const int32_t radius = i == t ? 2 : std::max(1, smoothing_ / (i == 1 ? 6 : 12));
        evidence[i] = boxMean(evidence[i], radius);
    }
    for (int32_t i = 1; i <= t; ++i) {
        const GrayImage below = reduceHalf(evidence[i - 1]);
        GrayImage& e = evidence[i];
        forPixels(e.width, e.height, [&](size_t p) { e.data[p] = kGather * below.data[p] + e.data[p]; });
    }
    for (int32_t i = t - 1; i >= 0; --i) {
        GrayImage& e = evidence[i];
        const float carry = i < 2 ? kFineCarry : kCoarseCarry;
        expandBilinearRows(evidence[i + 1], e.width, e.height, [&](int32_t y, const float* E) {
            float* row = &e.data[size_t(y) * e.width];
            for (int32_t x = 0; x < e.width; ++x) row[x] = carry * E[x] + row[x];
        });
    }
    // The evidence becomes the weights, in place.
    const float inverseScale = 1.0f / kEvidenceScale;
    for (int32_t i = 0; i < L; ++i) {
        GrayImage& e = evidence[i];
        GrayImage& weights = levelWeights_[i];
        forPixels(e.width, e.height, [&](size_t p) {
            float r = e.data[p] * inverseScale;
            r = r > kLeastRatio ? r : kLeastRatio;
            r = r < kMostRatio ? r : kMostRatio;
            float w = r;
            for (int32_t j = 1; j < kPower; ++j) w = w * r;
            w = w + 1e-12f;
            e.data[p] = w;
            weights.data[p] = w + weights.data[p];
        });
    }
    addWeightedBands(frame, levels_, evidence, levelSums_, std::move(planes));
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
