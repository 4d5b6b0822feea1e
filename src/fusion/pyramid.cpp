// Pyramid fusion. Level sizes follow reduceHalf; the band energy at levels 0-2 is smoothed by a guided filter
// on the level's own luminance (eps 2e-4), above that by a box mean; weights are z*z + 1e-8.
#include "fusion/pyramid.h"

#include <algorithm>
#include <vector>

#include "base/parallel_rows.h"
#include "filters/filters.h"
#include "fusion/band_sums.h"
#include "fusion/focus_kernels.h"

namespace tv {

// Fuses a stack of frames by splitting each into bands of detail at several scales and averaging
// every band with weights that favour the frame with more local contrast. The constructor sizes
// one weighted sum and one weight total per level, accumulate adds a frame to them, and finalize
// divides, rebuilds the image from the coarsest level down and pulls its colours towards a
// composite of the sharpest pixels. finalize consumes the sums, so it comes last and once. The
// level count fixed here governs all these arrays: 100 x 80 halves to 50 x 40 and 25 x 20, giving
// 3 levels.
int32_t pyramidLevelCount(int32_t width, int32_t height) {
    int32_t levels = 1, w = width, h = height;
    while (std::min(w, h) > 32 && levels < 7) {
        w = std::max((w + 1) / 2, 1), h = std::max((h + 1) / 2, 1);
        ++levels;
    }
    return levels;
}

PyramidAccumulator::PyramidAccumulator(int32_t width, int32_t height, int32_t smoothing)
    : width_(width), height_(height), smoothing_(std::min(std::max(smoothing, 1), 64)) {
    levelCount_ = pyramidLevelCount(width, height);
    allocateBandSums(width, height, levelCount_, levels_, levelSums_, levelWeights_);
    sharpest_.reset(width, height);
    sharpestScore_ = GrayImage(width, height, -1.0f);
}

void PyramidAccumulator::accumulate(int32_t, const Image16& frame) {
    const int32_t S = smoothing_, L = levelCount_, t = L - 1;
    // The luminance pyramid and every level's weight come first; then each colour plane builds its own pyramid
    // and adds its bands, so only one plane's pyramid is held at a time.
    std::vector<GrayImage> Y(L);
    Y[0] = GrayImage::uninitialized(width_, height_);
    toLuminance(frame, Y[0], height_);
    {
        const GrayImage F = focusMeasure(Y[0], std::max(2, S / 2));
        const auto sharpestRow = kernels::focusKernels().sharpestRow;
        ParallelRows(height_, [&](int32_t y0, int32_t y1) {
            for (int32_t y = y0; y < y1; ++y) {
                const size_t o = size_t(y) * width_;
                sharpestRow(&frame.samples[3 * o], &F.data[o], &sharpestScore_.data[o], &sharpest_.samples[3 * o],
                            width_);
            }
        });
    }
    // Each level of the luminance pyramid is reduced from the one below just before the level below takes its
    // weight, so that the finest weight's peak holds only the two finest levels.
    std::vector<GrayImage> bandWeights(L);
    for (int32_t i = 0; i < t; ++i) {
        const int32_t w = levels_.widths[i], h = levels_.heights[i];
        Y[i + 1] = reduceHalf(Y[i]);
        GrayImage weight = GrayImage::uninitialized(w, h);
        expandBilinearRows(Y[i + 1], w, h, [&](int32_t y, const float* E) {
            const size_t o = size_t(y) * w;
            for (int32_t x = 0; x < w; ++x) {
                const float d = Y[i].data[o + x] - E[x];
                weight.data[o + x] = d * d;
            }
        });
        const int32_t radius = std::max(1, S >> std::min(i, 3));
        weight = i <= 2 ? guidedFilter(Y[i], std::move(weight), radius, 2e-4f) : boxMean(weight, radius);
        Y[i].release();
        GrayImage& weights = levelWeights_[i];
        forPixels(w, h, [&](size_t p) {
            const float z = weight.data[p] > 0.0f ? weight.data[p] : 0.0f;
            weight.data[p] = z * z + 1e-8f;
            weights.data[p] = weight.data[p] + weights.data[p];
        });
        bandWeights[i] = std::move(weight);
    }
    {
        const GrayImage T = focusMeasure(Y[t], 2);
        Y[t].release();
        bandWeights[t] = GrayImage::uninitialized(levels_.widths[t], levels_.heights[t]);
        forPixels(levels_.widths[t], levels_.heights[t], [&](size_t p) {
            const float x = (T.data[p] > 0.0f ? T.data[p] : 0.0f) + 1e-5f;
            bandWeights[t].data[p] = x;
            levelWeights_[t].data[p] = x + levelWeights_[t].data[p];
        });
    }
    addWeightedBands(frame, levels_, bandWeights, levelSums_);
    ++framesAdded_;
}

Image16 PyramidAccumulator::finalize() {
    sharpestScore_.release();
    if (framesAdded_ < 1) {
        Image16 black;
        black.reset(width_, height_);
        return black;
    }
    if (framesAdded_ == 1) return std::move(sharpest_);
    RgbPlanes R = collapseWeightedSums(levelSums_, levelWeights_, levels_);
    RgbPlanes Q(width_, height_);
    splitPlanes(sharpest_, Q);
    sharpest_ = Image16{};
    GrayImage YQ(width_, height_);
    planesLuminance(Q, YQ);
    const int32_t S = smoothing_;
    const int32_t rho = std::max(2, S / 2);
    float alpha = std::min(static_cast<float>(S) / 35.0f, 0.85f);
    if (static_cast<float>(S) / 35.0f < 0.25f) alpha = 0.25f;
    for (int k = 0; k < 3; ++k) {
        GrayImage D = GrayImage::uninitialized(width_, height_);
        const GrayImage& r = R.plane(k);
        const GrayImage& q = Q.plane(k);
        forPixels(width_, height_, [&](size_t p) { D.data[p] = r.data[p] - q.data[p]; });
        Q.plane(k).release();
        const GrayImage G = guidedFilter(YQ, std::move(D), rho, 5e-4f);
        GrayImage& out = R.plane(k);
        forPixels(width_, height_, [&](size_t p) {
            const float v = out.data[p] - alpha * G.data[p];
            out.data[p] = v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
        });
    }
    Image16 result;
    result.reset(width_, height_);
    planesToImage16(R, result);
    return result;
}

}  // namespace tv
