// Depth-map fusion: per pixel the two sharpest frames (samples, scores, indices) and the sum of all frames;
// the index of the sharpest frame, smoothed by a guided filter, decides the blend of the two candidates, and
// pixels without a clearly sharp candidate fall back toward the mean of all frames.
#pragma once

#include <cstdint>

#include "imageio/image.h"

namespace tv {

class DepthMapAccumulator {
public:
    // smoothing clamped to 2..80; every buffer allocated here.
    DepthMapAccumulator(int32_t width, int32_t height, int32_t smoothing);
    // frameIndex: position in the input list from 0; frame width x height. Always true.
    bool accumulate(int32_t frameIndex, const Image16& frame);
    Image16 finalize();

private:
    int32_t width_, height_, smoothing_, framesAdded_ = 0;
    Image16 best_, second_;
    GrayImage bestScore_, secondScore_, bestIndex_, secondIndex_;
    GrayImage sums_;  // 3 floats a pixel (R, G, B), as the frames' samples: width_ * 3 x height_
};

}  // namespace tv
