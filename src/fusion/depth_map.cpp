// Depth-map fusion. Blend weight of a candidate: (score + 1e-7) / (0.75 * d^2 + 1) with d its frame-index
// distance from the smoothed depth; confidence a1 / (thr + a1) clamped to 0.15..1, thr = 5 % of the mean
// best score (at least 1e-7).
#include "fusion/depth_map.h"
#include "fusion/depth_map_internal.h"

#include <algorithm>

#include "base/parallel_rows.h"
#include "filters/filters.h"
#include "fusion/focus.h"
#include "fusion/focus_kernels.h"

namespace tv {

namespace {
// NaN fails the comparison too and becomes 0.
inline float nonNegative(float v) { return v > 0.0f ? v : 0.0f; }

constexpr int32_t kNarrowIndexLimit = 65535;
// Read by accumulate without any lock, so it must not be changed while frames are being added.
int32_t narrowIndexLimit = kNarrowIndexLimit;
}  // namespace

void setNarrowDepthIndexLimitForTesting(int32_t limit) {
    // A limit above 65535 is refused because a 16-bit index could not hold it. With a limit of 3,
    // frame index 4 is the first to bring on the switch to floats.
    narrowIndexLimit = limit < 0 || limit > kNarrowIndexLimit ? kNarrowIndexLimit : limit;
}

// Scores start at -1, below any focus score, so the first frame becomes the best even where its
// score is 0, and the second frame always finds a place as best or second.
DepthMapAccumulator::DepthMapAccumulator(int32_t width, int32_t height, int32_t smoothing)
    : width_(width),
      height_(height),
      smoothing_(std::min(std::max(smoothing, 2), 80)),
      bestScore_(width, height, -1.0f),
      secondScore_(width, height, -1.0f),
      sums_(width * 3, height) {
    best_.reset(width, height);
    second_.reset(width, height);
    for (Indices* indices : {&bestIndex_, &secondIndex_}) {
        indices->narrow.resize(size_t(width_) * size_t(height_));
        forPixels(width_, height_, [&](size_t i) { indices->narrow[i] = 0; });
    }
}

// When indices are wide, take gets the stored rows themselves and its writes last whatever store
// says, so a caller that passes false must only read.
template <typename Take>
void DepthMapAccumulator::withIndexRows(int32_t y, std::vector<float>& rows, bool store, const Take& take) {
    const size_t o = size_t(y) * width_;
    if (wide()) return take(&bestIndex_.wide.data[o], &secondIndex_.wide.data[o]);
    rows.resize(2 * size_t(width_));
    float* const best = rows.data();
    float* const second = best + width_;
    const uint16_t* const b = &bestIndex_.narrow[o];
    const uint16_t* const s = &secondIndex_.narrow[o];
    for (int32_t x = 0; x < width_; ++x) best[x] = static_cast<float>(b[x]), second[x] = static_cast<float>(s[x]);
    take(best, second);
    if (!store) return;
    // Whole numbers from 0 to the limit: exactly the integers they were made from.
    uint16_t* const bo = &bestIndex_.narrow[o];
    uint16_t* const so = &secondIndex_.narrow[o];
    for (int32_t x = 0; x < width_; ++x)
        bo[x] = static_cast<uint16_t>(best[x]), so[x] = static_cast<uint16_t>(second[x]);
}

void DepthMapAccumulator::accumulate(int32_t frameIndex, const Image16& frame) {
    // The focus radius is half the smoothing but at least 2: smoothing 12 gives 6, and 3 gives 2.
    const GrayImage F = focusOfFrame(frame, std::max(2, smoothing_ / 2));
    const kernels::FocusKernels& k = kernels::focusKernels();
    const float f = static_cast<float>(frameIndex);
    // Done before the row threads start, since they all ask wide() and must agree on the storage.
    // It happens at most once: index 65535 still fits, 65536 converts what is held so far, and the
    // floats then stay.
    if (!wide() && (frameIndex < 0 || frameIndex > narrowIndexLimit)) {
        for (Indices* indices : {&bestIndex_, &secondIndex_}) {
            indices->wide = GrayImage::uninitialized(width_, height_);
            forPixels(width_, height_, [&](size_t i) { indices->wide.data[i] = static_cast<float>(indices->narrow[i]); });
            SampleBuffer().swap(indices->narrow);
        }
    }
    ParallelRows(height_, [&](int32_t y0, int32_t y1) {
        std::vector<float> indexRows;
        for (int32_t y = y0; y < y1; ++y) {
            const size_t o = size_t(y) * width_;
            withIndexRows(y, indexRows, true, [&](float* bestIndex, float* secondIndex) {
                const kernels::CandidateRow row{&frame.samples[3 * o], &F.data[o],
                                                &sums_.data[3 * o],    &bestScore_.data[o],
                                                &secondScore_.data[o], bestIndex,
                                                secondIndex,           &best_.samples[3 * o],
                                                &second_.samples[3 * o]};
                // If a pixel scores 0.2, 0.5 and 0.3 in frames 0, 1 and 2, frame 1 pushes frame 0
                // down to second, and frame 2 then replaces frame 0 there.
                k.candidateRow(row, f, width_);
            });
        }
    });
    ++framesAdded_;
}

Image16 DepthMapAccumulator::finalize() {
    if (framesAdded_ <= 0) {
        Image16 black;
        black.reset(width_, height_);
        return black;
    }
    // A lone frame beat the starting -1 everywhere, so best_ is that frame, and it is returned
    // without blending.
    if (framesAdded_ == 1) return std::move(best_);
    const int32_t S = smoothing_;
    GrayImage Yb(width_, height_);
    toLuminance(best_, Yb, height_);
    GrayImage depth = GrayImage::uninitialized(width_, height_);
    ParallelRows(height_, [&](int32_t y0, int32_t y1) {
        std::vector<float> indexRows;
        for (int32_t y = y0; y < y1; ++y)
            withIndexRows(y, indexRows, false, [&](const float* bestIndex, const float*) {
                // The filter consumes the depth image, so it gets a copy: the unsmoothed indices
                // are needed again for the weights.
                std::copy_n(bestIndex, width_, &depth.data[size_t(y) * width_]);
            });
    });
    GrayImage Dm = guidedFilter(Yb, std::move(depth), S, 2e-4f);
    double total = 0;
    // Summed in double so that small scores are not lost against a large running total.
    for (float s : bestScore_.data) total += double(nonNegative(s));
    const float m = static_cast<float>(total / double(std::max<int64_t>(int64_t(width_) * height_, 1)));
    const float t = m * 0.05f;
    // The floor keeps the confidence's divisor above 0 when every score is 0. With a mean of 0.02,
    // thr is 0.001, so a best score of 0.001 gives confidence 0.5.
    const float thr = t > 1e-7f ? t : 1e-7f;
    const kernels::FocusKernels& k = kernels::focusKernels();
    GrayImage X = GrayImage::uninitialized(width_, height_), Cf = GrayImage::uninitialized(width_, height_);
    ParallelRows(height_, [&](int32_t y0, int32_t y1) {
        std::vector<float> indexRows;
        for (int32_t y = y0; y < y1; ++y) {
            const size_t o = size_t(y) * width_;
            withIndexRows(y, indexRows, false, [&](const float* bestIndex, const float* secondIndex) {
                // Equal scores of 0.4 at indices 3 and 7 with smoothed depth 4 give weights of
                // about 0.229 and 0.052, so the nearer candidate gets a share of about 0.82.
                k.depthWeightsRow({&bestScore_.data[o], &secondScore_.data[o], bestIndex, secondIndex, &Dm.data[o],
                                   &X.data[o], &Cf.data[o]},
                                  thr, width_);
            });
        }
    });
    // Nothing below reads these, so they go before the next two filters need memory.
    Dm.release(), bestScore_.release(), secondScore_.release();
    bestIndex_ = Indices{}, secondIndex_ = Indices{};
    GrayImage Xs = guidedFilter(Yb, std::move(X), std::max(2, S / 2), 1e-4f);
    GrayImage Cs = guidedFilter(Yb, std::move(Cf), S, 5e-4f);
    Yb.release();
    const float inv = 1.0f / static_cast<float>(framesAdded_);
    Image16 result;
    result.reset(width_, height_);
    ParallelRows(height_, [&](int32_t y0, int32_t y1) {
        for (int32_t y = y0; y < y1; ++y) {
            const size_t o = size_t(y) * width_;
            // With best 0.8, second 0.6, mean 0.5, share 0.75 and confidence 0.5, the candidates
            // blend to 0.75 and the result is 0.625.
            k.depthBlendRow({&best_.samples[3 * o], &second_.samples[3 * o], &sums_.data[3 * o], &Xs.data[o],
                             &Cs.data[o], &result.samples[3 * o]},
                            inv, width_);
        }
    });
    return result;
}

}  // namespace tv
