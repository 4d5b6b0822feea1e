// Weighted Laplacian band sums. Level 0 of a colour plane is read from the frame's samples, converted as
// splitPlane converts them, rather than split into an image of its own: the reduction and the bands read it
// row by row.
#include "fusion/band_sums.h"

#include <algorithm>

#include "base/parallel_rows.h"
#include "filters/filters.h"

namespace tv {

// Appends to the vectors it is given, so they must arrive empty: the later passes take the number
// of levels from sizes.widths.size() and sums.size().
void allocateBandSums(int32_t width, int32_t height, int32_t levels, LevelSizes& sizes, std::vector<RgbPlanes>& sums,
                      std::vector<GrayImage>& weights) {
    int32_t w = width, h = height;
    for (int32_t i = 0; i < levels; ++i) {
        sizes.widths.push_back(w), sizes.heights.push_back(h);
        sums.emplace_back(w, h, 0.0f);
        weights.emplace_back(w, h, 0.0f);
        // Halving rounds up so that an odd last row or column keeps a pixel: 5 x 3 gives 3 x 2,
        // then 2 x 1, then 1 x 1, where it stays however many levels follow.
        w = std::max((w + 1) / 2, 1), h = std::max((h + 1) / 2, 1);
    }
}

namespace {

// Row y of level 0 of plane k.
void sampleRow(const Image16& frame, int k, int32_t y, float* row) {
    // Samples are interleaved, so a plane starts at offset k and steps by 3: in a frame 4 wide,
    // row 2 of plane 1 starts at sample 2 * 4 * 3 + 1 = 25.
    const uint16_t* s = &frame.samples[size_t(y) * frame.width * 3 + k];
    for (int32_t x = 0; x < frame.width; ++x) row[x] = static_cast<float>(s[3 * size_t(x)]) * kSampleScale;
}

// A row of each thread's own for converted samples: row threads live for one pass and take theirs with them,
// and the main thread keeps one row (a few tens of kilobytes) from frame to frame.
float* convertedRow(int32_t width) {
    // The next call on the same thread overwrites this row, so a caller must be done with one
    // converted row before it asks for another.
    thread_local std::vector<float> converted;
    converted.resize(size_t(width));
    return converted.data();
}

}  // namespace

std::vector<GrayImage> planeLevels(const Image16& frame, int k, const LevelSizes& sizes) {
    const int32_t t = int32_t(sizes.widths.size()) - 1;
    std::vector<GrayImage> levels(size_t(t) + 1);
    // Runs upward because each level is reduced from the one before. With a single level t is 0,
    // nothing is reduced, and the one element returned is empty.
    for (int32_t i = 0; i < t; ++i)
        levels[i + 1] = i == 0 ? reduceHalfOfRows(frame.width, frame.height,
                                                  [&](int32_t y, float* row) { sampleRow(frame, k, y, row); })
                               : reduceHalf(levels[i]);
    return levels;
}

void forLevelRows(const Image16& frame, int k, const LevelSizes& sizes, const std::vector<GrayImage>& levels,
                  const LevelRows& take) {
    const int32_t t = int32_t(sizes.widths.size()) - 1;
    // Level 0 row y of the plane: converted from the frame's samples.
    auto levelRow = [&](int32_t i, int32_t y) -> const float* {
        if (i > 0) return &levels[i].data[size_t(y) * sizes.widths[i]];
        float* row = convertedRow(frame.width);
        sampleRow(frame, k, y, row);
        return row;
    };
    // The target size is passed explicitly because it can't be derived from the smaller level:
    // widths 5 and 6 both reduce to 3.
    for (int32_t i = 0; i < t; ++i)
        expandBilinearRows(levels[i + 1], sizes.widths[i], sizes.heights[i],
                           [&](int32_t y, const float* U) { take(i, y, levelRow(i, y), U); });
    // In a pyramid of one level this is the only pass, and levelRow then reads the frame's
    // samples, since i is 0.
    ParallelRows(sizes.heights[t], [&](int32_t y0, int32_t y1) {
        for (int32_t y = y0; y < y1; ++y) take(t, y, levelRow(t, y), nullptr);
    });
}

void addWeightedBands(const Image16& frame, const LevelSizes& levels, const std::vector<GrayImage>& bandWeights,
                      std::vector<RgbPlanes>& sums, std::vector<std::vector<GrayImage>> planes,
                      std::vector<RgbPlanes>* plainSums, int32_t plainFrom) {
    for (int k = 0; k < 3; ++k) {
        // own lives for one turn of the loop, so a plane's levels are freed before the next
        // plane's are formed. When planes is given it must hold all three.
        const std::vector<GrayImage> own = planes.empty() ? planeLevels(frame, k, levels) : std::move(planes[k]);
        // Rows arrive on several threads, but each call writes only its own row of the sums, so no
        // lock is needed.
        forLevelRows(frame, k, levels, own, [&](int32_t i, int32_t y, const float* l, const float* U) {
            const int32_t w = levels.widths[i];
            const size_t o = size_t(y) * w;
            float* sum = &sums[i].plane(k).data[o];
            const float* b = &bandWeights[i].data[o];
            // With plainFrom 2, band 3 goes to element 1, while bands 0 and 1 get null and are
            // skipped.
            float* plain = plainSums && i >= plainFrom ? &(*plainSums)[size_t(i - plainFrom)].plane(k).data[o] : nullptr;
            if (U) {
                // Level 0.6, expansion 0.5 and weight 2 add 0.2. The weights themselves are not
                // summed here; the caller must total them for divideWeightedSums.
                for (int32_t x = 0; x < w; ++x) sum[x] = (l[x] - U[x]) * b[x] + sum[x];
                if (plain)
                    for (int32_t x = 0; x < w; ++x) plain[x] = (l[x] - U[x]) + plain[x];
            } else {
                for (int32_t x = 0; x < w; ++x) sum[x] = l[x] * b[x] + sum[x];
                if (plain)
                    for (int32_t x = 0; x < w; ++x) plain[x] = l[x] + plain[x];
            }
        });
    }
}

RgbPlanes collapseWeightedSums(std::vector<RgbPlanes>& sums, std::vector<GrayImage>& weights,
                               const LevelSizes& levels) {
    // Division has to come first: each level has weights of its own, and collapsing mixes levels
    // and neighbouring pixels, after which they can't be divided out.
    divideWeightedSums(sums, weights, levels);
    return collapseBands(sums, levels);
}

void divideWeightedSums(std::vector<RgbPlanes>& sums, std::vector<GrayImage>& weights, const LevelSizes& levels) {
    const int32_t L = int32_t(sums.size());
    for (int32_t i = 0; i < L; ++i) {
        RgbPlanes& level = sums[i];
        const GrayImage& weight = weights[i];
        forPixels(levels.widths[i], levels.heights[i], [&](size_t p) {
            const float W = weight.data[p];
            // A sum of 0.6 under weight 2 becomes 0.3. A pixel with no weight gets a zero band, so
            // in the collapse it shows only what the coarser levels expand to.
            const float inv = W > 1e-12f ? 1.0f / W : 0.0f;
            for (int k = 0; k < 3; ++k) level.plane(k).data[p] = level.plane(k).data[p] * inv;
        });
        weights[i].release();
    }
    std::vector<GrayImage>().swap(weights);
}

RgbPlanes collapseBands(std::vector<RgbPlanes>& sums, const LevelSizes& levels) {
    const int32_t L = int32_t(sums.size());
    // Needs at least one level. If there is just one, it is already the result.
    RgbPlanes R = std::move(sums[L - 1]);
    for (int32_t i = L - 2; i >= 0; --i) {
        const int32_t w = levels.widths[i], h = levels.heights[i];
        RgbPlanes& next = sums[i];
        for (int k = 0; k < 3; ++k) {
            GrayImage& target = next.plane(k);
            // R holds the picture rebuilt down to level i + 1. Adding its expansion to band i
            // undoes the subtraction made in addWeightedBands, and turns the band's storage into
            // the picture at level i.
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
