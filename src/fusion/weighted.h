// Weighted fusion: every output pixel is the mean of the frames' pixels weighted by the square of their
// focus measure (plus a floor of 1e-7 that keeps flat regions a plain average).
#pragma once

#include <cstdint>

#include "imageio/image.h"

namespace tv {

class WeightedAccumulator {
public:
    // smoothing clamped to 1..64; the sums allocated here.
    WeightedAccumulator(int32_t width, int32_t height, int32_t smoothing);
    // frame must be width x height; the index is not used.
    void accumulate(int32_t frameIndex, const Image16& frame);
    // Releases the sums. Black without frames.
    Image16 finalize();

private:
    int32_t width_, height_, smoothing_, framesAdded_ = 0;
    GrayImage sums_;     // R, G, B of each pixel side by side (3 * width a row)
    GrayImage weights_;  // the sum of each pixel's weights
};

}  // namespace tv
