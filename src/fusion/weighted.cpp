// Weighted fusion: w = max(F, 0)^2 + 1e-7 with F = focusMeasure(luminance, S); sums of plane * w and of w.
#include "fusion/weighted.h"

#include <algorithm>

#include "base/parallel_rows.h"
#include "fusion/focus.h"
#include "fusion/focus_kernels.h"
#include "imageio/image.h"

namespace tv {

WeightedAccumulator::WeightedAccumulator(int32_t width, int32_t height, int32_t smoothing)
    : width_(width),
      height_(height),
      smoothing_(std::min(std::max(smoothing, 1), 64)),
      sums_(width * 3, height),
      weights_(width, height) {}

void WeightedAccumulator::accumulate(int32_t, const Image16& frame) {
    // The colour samples are read straight from the frame, and its luminance taken from the frame: no colour
    // planes of their own, three image-sized buffers written and read again every frame.
    const GrayImage F = focusOfFrame(frame, smoothing_);
    const auto weightedRow = kernels::focusKernels().weightedRow;
    ParallelRows(height_, [&](int32_t y0, int32_t y1) {
        for (int32_t y = y0; y < y1; ++y) {
            const size_t o = size_t(y) * width_;
            weightedRow(&frame.samples[3 * o], &F.data[o], &sums_.data[3 * o], &weights_.data[o], width_);
        }
    });
    ++framesAdded_;
}

Image16 WeightedAccumulator::finalize() {
    Image16 result;
    result.reset(width_, height_);
    const int32_t w = width_;
    ParallelRows(height_, [&](int32_t y0, int32_t y1) {
        for (size_t i = size_t(y0) * w, end = size_t(y1) * w; i < end; ++i) {
            const float inv = weights_.data[i] > 1e-12f ? 1.0f / weights_.data[i] : 0.0f;
            for (size_t c = 0; c < 3; ++c) result.samples[3 * i + c] = toSample16(sums_.data[3 * i + c] * inv);
        }
    });
    sums_.release(), weights_.release();
    return result;
}

}  // namespace tv
