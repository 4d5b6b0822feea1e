// Weighted fusion: w = max(F, 0)^2 + 1e-7 with F = focusMeasure(luminance, S); sums of plane * w and of w.
#include "fusion/weighted.h"

#include <algorithm>

#include "base/parallel_rows.h"
#include "fusion/focus.h"
#include "imageio/image.h"

namespace tv {

WeightedAccumulator::WeightedAccumulator(int32_t width, int32_t height, int32_t smoothing)
    : width_(width),
      height_(height),
      smoothing_(std::min(std::max(smoothing, 1), 64)),
      sumR_(width, height),
      sumG_(width, height),
      sumB_(width, height),
      sumW_(width, height) {}

bool WeightedAccumulator::accumulate(int32_t, const Image16& frame) {
    // The colour planes are read straight from the frame's samples, converted as splitPlanes converts them,
    // rather than split into planes of their own first: three image-sized planes fewer, written and read
    // again every frame.
    GrayImage Y = GrayImage::uninitialized(frame.width, frame.height);
    toLuminance(frame, Y, frame.height);
    const GrayImage F = focusMeasure(Y, smoothing_);
    const int32_t w = width_;
    const uint16_t* samples = frame.samples.data();
    ParallelRows(height_, [&](int32_t y0, int32_t y1) {
        for (size_t i = size_t(y0) * w, end = size_t(y1) * w; i < end; ++i) {
            const float x = F.data[i] > 0.0f ? F.data[i] : 0.0f;
            const float weight = x * x + 1e-7f;
            const float r = static_cast<float>(samples[3 * i]) * kSampleScale;
            const float g = static_cast<float>(samples[3 * i + 1]) * kSampleScale;
            const float b = static_cast<float>(samples[3 * i + 2]) * kSampleScale;
            sumR_.data[i] = r * weight + sumR_.data[i];
            sumG_.data[i] = g * weight + sumG_.data[i];
            sumB_.data[i] = b * weight + sumB_.data[i];
            sumW_.data[i] = weight + sumW_.data[i];
        }
    });
    ++framesAdded_;
    return true;
}

Image16 WeightedAccumulator::finalize() {
    Image16 result;
    result.reset(width_, height_);
    const int32_t w = width_;
    ParallelRows(height_, [&](int32_t y0, int32_t y1) {
        for (size_t i = size_t(y0) * w, end = size_t(y1) * w; i < end; ++i) {
            const float inv = sumW_.data[i] > 1e-12f ? 1.0f / sumW_.data[i] : 0.0f;
            result.samples[3 * i] = toSample16(sumR_.data[i] * inv);
            result.samples[3 * i + 1] = toSample16(sumG_.data[i] * inv);
            result.samples[3 * i + 2] = toSample16(sumB_.data[i] * inv);
        }
    });
    sumR_.release(), sumG_.release(), sumB_.release(), sumW_.release();
    return result;
}

}  // namespace tv
