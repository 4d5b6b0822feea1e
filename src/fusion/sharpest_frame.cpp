/*
 * Keeps, for each pixel, the highest focus measure met so far and the index of the frame that gave
 * it, then spreads those indices over the 16-bit grey range.
 */
#include "fusion/sharpest_frame.h"

#include <algorithm>

#include "base/parallel_rows.h"
#include "fusion/focus.h"

namespace tv {

SharpestFrameMap::SharpestFrameMap(int32_t width, int32_t height, int32_t smoothing)
    : width_(width),
      height_(height),
      smoothing_(std::min(std::max(smoothing, 2), 80)),
      bestScore_(width, height, -1.0f),
      bestIndex_(width, height) {}

void SharpestFrameMap::add(int32_t frameIndex, const Image16& frame) {
    const GrayImage F = focusOfFrame(frame, std::max(2, smoothing_ / 2));
    const float index = static_cast<float>(frameIndex);
    forPixels(width_, height_, [&](size_t i) {
        if (F.data[i] > bestScore_.data[i]) bestScore_.data[i] = F.data[i], bestIndex_.data[i] = index;
    });
}

Image16 SharpestFrameMap::finalize(int32_t frames) const {
    Image16 map;
    map.reset(width_, height_);
    // With one frame or none the scale is 0, so the map comes out black. With 5 frames it is
    // 16383.75, and index 2 gives 32767.5, rounded up to 32768.
    const double scale = frames > 1 ? 65535.0 / (frames - 1) : 0.0;
    forPixels(width_, height_, [&](size_t i) {
        const uint16_t v = static_cast<uint16_t>(std::min(65535.0, bestIndex_.data[i] * scale + 0.5));
        map.samples[3 * i] = map.samples[3 * i + 1] = map.samples[3 * i + 2] = v;
    });
    return map;
}

}  // namespace tv
