// Depth-map fusion: per pixel the two sharpest frames (samples, scores, indices) and the sum of all frames;
// the index of the sharpest frame, smoothed by a guided filter, decides the blend of the two candidates, and
// pixels without a clearly sharp candidate fall back toward the mean of all frames.
#pragma once

#include <cstdint>
#include <vector>

#include "imageio/image.h"

namespace tv {

class DepthMapAccumulator {
public:
    // smoothing clamped to 2..80; every buffer allocated here.
    DepthMapAccumulator(int32_t width, int32_t height, int32_t smoothing);
    // frameIndex: position in the input list from 0; frame width x height.
    void accumulate(int32_t frameIndex, const Image16& frame);
    Image16 finalize();

private:
    // The candidates' frame indices, held as 16-bit integers while every index fits (half the memory of floats,
    // and the same values: each is a whole number), as floats from the first frame whose index does not.
    struct Indices {
        SampleBuffer narrow;
        GrayImage wide;
    };
    // Whether the indices are held as floats.
    bool wide() const { return !bestIndex_.wide.data.empty(); }
    // Calls take(best, second) with row y of both candidates' indices as floats; narrow indices are converted
    // into rows (2 x width floats) and, when store is set, converted back after.
    template <typename Take>
    void withIndexRows(int32_t y, std::vector<float>& rows, bool store, const Take& take);

    int32_t width_, height_, smoothing_, framesAdded_ = 0;
    Image16 best_, second_;
    GrayImage bestScore_, secondScore_;
    Indices bestIndex_, secondIndex_;
    GrayImage sums_;  // 3 floats a pixel (R, G, B), as the frames' samples: width_ * 3 x height_
};

}  // namespace tv
