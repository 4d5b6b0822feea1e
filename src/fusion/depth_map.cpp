// Depth-map fusion. Blend weight of a candidate: (score + 1e-7) / (0.75 * d^2 + 1) with d its frame-index
// distance from the smoothed depth; confidence a1 / (thr + a1) clamped to 0.15..1, thr = 5 % of the mean
// best score (at least 1e-7).
#include "fusion/depth_map.h"

#include <algorithm>

#include "base/parallel_rows.h"
#include "filters/filters.h"
#include "fusion/focus.h"
#include "fusion/focus_kernels.h"

namespace tv {

namespace {
inline float nonNegative(float v) { return v > 0.0f ? v : 0.0f; }
}  // namespace

DepthMapAccumulator::DepthMapAccumulator(int32_t width, int32_t height, int32_t smoothing)
    : width_(width),
      height_(height),
      smoothing_(std::min(std::max(smoothing, 2), 80)),
      bestScore_(width, height, -1.0f),
      secondScore_(width, height, -1.0f),
      bestIndex_(width, height),
      secondIndex_(width, height),
      sums_(width * 3, height) {
    best_.reset(width, height);
    second_.reset(width, height);
}

bool DepthMapAccumulator::accumulate(int32_t frameIndex, const Image16& frame) {
    const GrayImage F = focusOfFrame(frame, std::max(2, smoothing_ / 2));
    const kernels::FocusKernels& k = kernels::focusKernels();
    const float f = static_cast<float>(frameIndex);
    ParallelRows(height_, [&](int32_t y0, int32_t y1) {
        for (int32_t y = y0; y < y1; ++y) {
            const size_t o = size_t(y) * width_;
            const kernels::CandidateRow row{
                &frame.samples[3 * o],  &F.data[o],          &sums_.data[3 * o],    &bestScore_.data[o],
                &secondScore_.data[o],  &bestIndex_.data[o], &secondIndex_.data[o], &best_.samples[3 * o],
                &second_.samples[3 * o]};
            k.candidateRow(row, f, width_);
        }
    });
    ++framesAdded_;
    return true;
}

Image16 DepthMapAccumulator::finalize() {
    if (framesAdded_ <= 0) {
        Image16 black;
        black.reset(width_, height_);
        return black;
    }
    if (framesAdded_ == 1) return std::move(best_);
    const int32_t S = smoothing_;
    GrayImage Yb(width_, height_);
    toLuminance(best_, Yb, height_);
    GrayImage Dm = guidedFilter(Yb, bestIndex_, S, 2e-4f);
    double total = 0;
    for (float s : bestScore_.data) total += double(nonNegative(s));
    const float m = static_cast<float>(total / double(std::max<int64_t>(int64_t(width_) * height_, 1)));
    const float t = m * 0.05f;
    const float thr = t > 1e-7f ? t : 1e-7f;
    const kernels::FocusKernels& k = kernels::focusKernels();
    GrayImage X = GrayImage::uninitialized(width_, height_), Cf = GrayImage::uninitialized(width_, height_);
    ParallelRows(height_, [&](int32_t y0, int32_t y1) {
        for (int32_t y = y0; y < y1; ++y) {
            const size_t o = size_t(y) * width_;
            k.depthWeightsRow({&bestScore_.data[o], &secondScore_.data[o], &bestIndex_.data[o], &secondIndex_.data[o],
                               &Dm.data[o], &X.data[o], &Cf.data[o]},
                              thr, width_);
        }
    });
    Dm.release(), bestScore_.release(), secondScore_.release(), bestIndex_.release(), secondIndex_.release();
    GrayImage Xs = guidedFilter(Yb, std::move(X), std::max(2, S / 2), 1e-4f);
    GrayImage Cs = guidedFilter(Yb, std::move(Cf), S, 5e-4f);
    Yb.release();
    const float inv = 1.0f / static_cast<float>(framesAdded_);
    Image16 result;
    result.reset(width_, height_);
    ParallelRows(height_, [&](int32_t y0, int32_t y1) {
        for (int32_t y = y0; y < y1; ++y) {
            const size_t o = size_t(y) * width_;
            k.depthBlendRow({&best_.samples[3 * o], &second_.samples[3 * o], &sums_.data[3 * o], &Xs.data[o],
                             &Cs.data[o], &result.samples[3 * o]},
                            inv, width_);
        }
    });
    return result;
}

}  // namespace tv
