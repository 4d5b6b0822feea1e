// Pyramid fusion, the default mode: Laplacian bands of every frame summed per level, weighted per pixel by
// the band energy of the frame's luminance; the coarsest level weighted by the focus measure; the collapsed
// result pulled toward a sharpest-pixel composite at low frequencies.
#pragma once

#include <cstdint>
#include <vector>

#include "fusion/band_sums.h"
#include "fusion/focus.h"
#include "imageio/image.h"

namespace tv {

class PyramidAccumulator {
public:
    // Allocates every buffer at once; smoothing is clamped to 1..64.
    PyramidAccumulator(int32_t width, int32_t height, int32_t smoothing);

    // frame must be width x height; the index is not used.
    void accumulate(int32_t frameIndex, const Image16& frame);
    // The fused image; consumes the buffers. Black without frames, the frame itself after one.
    Image16 finalize();

    int32_t levelCount() const { return levelCount_; }

private:
    int32_t width_, height_, smoothing_, levelCount_ = 0, framesAdded_ = 0;
    LevelSizes levels_;
    std::vector<RgbPlanes> levelSums_;
    std::vector<GrayImage> levelWeights_;
    Image16 sharpest_;
    GrayImage sharpestScore_;
};

// Number of pyramid levels for an image: halve while the shorter side exceeds 32, at most 7 levels.
int32_t pyramidLevelCount(int32_t width, int32_t height);

}  // namespace tv
