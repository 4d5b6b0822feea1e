// Selective fusion: Laplacian bands of every frame summed per level under weights that come close to picking
// the one frame whose evidence there is the largest: its colour detail energy at that level, plus shares of its
// evidence at the finer levels (a region's fine detail speaks for its coarse bands) and at the coarser ones (a
// coarse decision carries into faint fine bands). Flat areas follow the frame that is sharp around them rather
// than the noisiest one, and coarse bands beside an occluding edge come from the frame where the edge is sharp,
// without the defocused object's glow. No sharpest-pixel composite is kept: it holds less than the pyramid.
#pragma once

#include <cstdint>
#include <vector>

#include "fusion/band_sums.h"
#include "imageio/image.h"

namespace tv {

class SelectiveAccumulator {
public:
    // Allocates every buffer at once; smoothing (clamped to 1..64) sets the energy windows: radius
    // max(1, smoothing / 6) at level 1, max(1, smoothing / 12) above, none at level 0.
    SelectiveAccumulator(int32_t width, int32_t height, int32_t smoothing);
    // frame must be width x height; the index is not used. Always true.
    bool accumulate(int32_t frameIndex, const Image16& frame);
    // The fused image; consumes the buffers. Black without frames.
    Image16 finalize();

private:
    int32_t width_, height_, smoothing_, framesAdded_ = 0;
    LevelSizes levels_;
    std::vector<RgbPlanes> levelSums_;
    std::vector<GrayImage> levelWeights_;
};

}  // namespace tv
