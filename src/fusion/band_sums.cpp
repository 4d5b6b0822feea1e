// Weighted Laplacian band sums. Level 0 of a colour plane is read from the frame's samples, converted as
// splitPlane converts them, rather than split into an image of its own: the reduction and the band read it row
// by row. Only a pyramid of one level, where it is also the top, splits it.
#include "fusion/band_sums.h"

#include <algorithm>

#include "base/parallel_rows.h"
#include "filters/filters.h"

namespace tv {

void allocateBandSums(int32_t width, int32_t height, int32_t levels, LevelSizes& sizes, std::vector<RgbPlanes>& sums,
                      std::vector<GrayImage>& weights) {
    int32_t w = width, h = height;
    for (int32_t i = 0; i < levels; ++i) {
        sizes.widths.push_back(w), sizes.heights.push_back(h);
        sums.emplace_back(w, h, 0.0f);
        weights.emplace_back(w, h, 0.0f);
        w = std::max((w + 1) / 2, 1), h = std::max((h + 1) / 2, 1);
    }
}

void addWeightedBands(const Image16& frame, const LevelSizes& levels, const std::vector<GrayImage>& bandWeights,
                      std::vector<RgbPlanes>& sums) {
    const int32_t width = frame.width, height = frame.height, t = int32_t(levels.widths.size()) - 1;
    for (int k = 0; k < 3; ++k) {
        auto sampleRow = [&](int32_t y, float* row) {
            const uint16_t* s = &frame.samples[size_t(y) * width * 3 + k];
            for (int32_t x = 0; x < width; ++x) row[x] = static_cast<float>(s[3 * size_t(x)]) * kSampleScale;
        };
        GrayImage level;
        if (t == 0) {
            level = GrayImage::uninitialized(width, height);
            splitPlane(frame, k, level);
        }
        for (int32_t i = 0; i < t; ++i) {
            const int32_t w = levels.widths[i], h = levels.heights[i];
            GrayImage next = i == 0 ? reduceHalfOfRows(w, h, sampleRow) : reduceHalf(level);
            const GrayImage& weight = bandWeights[i];
            GrayImage& plane = sums[i].plane(k);
            expandBilinearRows(next, w, h, [&](int32_t y, const float* U) {
                const size_t o = size_t(y) * w;
                float* sum = &plane.data[o];
                const float* b = &weight.data[o];
                const float* l;
                if (i == 0) {
                    // A row of each thread's own: row threads live for one pass and take theirs with them, and the
                    // main thread keeps one row (a few tens of kilobytes) from frame to frame.
                    thread_local std::vector<float> converted;
                    converted.resize(size_t(w));
                    sampleRow(y, converted.data());
                    l = converted.data();
                } else {
                    l = &level.data[o];
                }
                for (int32_t x = 0; x < w; ++x) sum[x] = (l[x] - U[x]) * b[x] + sum[x];
            });
            level = std::move(next);
        }
        GrayImage& plane = sums[t].plane(k);
        forPixels(levels.widths[t], levels.heights[t],
                  [&](size_t p) { plane.data[p] = level.data[p] * bandWeights[t].data[p] + plane.data[p]; });
    }
}

RgbPlanes collapseWeightedSums(std::vector<RgbPlanes>& sums, std::vector<GrayImage>& weights,
                               const LevelSizes& levels) {
    const int32_t L = int32_t(sums.size());
    for (int32_t i = 0; i < L; ++i) {
        RgbPlanes& level = sums[i];
        const GrayImage& weight = weights[i];
        forPixels(levels.widths[i], levels.heights[i], [&](size_t p) {
            const float W = weight.data[p];
            const float inv = W > 1e-12f ? 1.0f / W : 0.0f;
            for (int k = 0; k < 3; ++k) level.plane(k).data[p] = level.plane(k).data[p] * inv;
        });
        weights[i].release();
    }
    std::vector<GrayImage>().swap(weights);
    RgbPlanes R = std::move(sums[L - 1]);
    for (int32_t i = L - 2; i >= 0; --i) {
        const int32_t w = levels.widths[i], h = levels.heights[i];
        RgbPlanes& next = sums[i];
        for (int k = 0; k < 3; ++k) {
            GrayImage& target = next.plane(k);
            expandBilinearRows(R.plane(k), w, h, [&](int32_t y, const float* E) {
                float* t = &target.data[size_t(y) * w];
                for (int32_t x = 0; x < w; ++x) t[x] = E[x] + t[x];
            });
            R.plane(k).release();
        }
        R = std::move(next);
    }
    std::vector<RgbPlanes>().swap(sums);
    return R;
}

}  // namespace tv
