// Selective fusion: Laplacian bands of every frame summed per level under weights that come close to picking
// the one frame whose evidence there clearly exceeds its noise: its colour detail energy at that level, plus
// shares of its evidence at the finer levels (a region's fine detail speaks for its coarse bands) and at the
// coarser ones (a coarse decision carries into faint fine bands). Flat areas near detail follow the frame that is
// sharp around them rather than the noisiest one, coarse bands beside an occluding edge come from the frame where
// the edge is sharp, without the defocused object's glow, and where no frame holds detail the frames' noise
// averages. No sharpest-pixel composite is kept: it holds less than the pyramid.
#pragma once

#include <cstdint>
#include <vector>

#include "fusion/band_sums.h"
#include "fusion/frame_noise.h"
#include "imageio/image.h"

namespace tv {

class SelectiveAccumulator {
public:
    // Allocates every buffer at once; smoothing (clamped to 1..64) sets the energy windows: radius
    // max(1, smoothing / 6) at level 1, max(1, smoothing / 12) above, none at level 0.
    // noise: the stack's, when it was measured before the frames come (else each frame's weights take the least
    // noise the frames so far showed).
    SelectiveAccumulator(int32_t width, int32_t height, int32_t smoothing, const NoiseModel& noise = {});
    // frame must be width x height; the index is not used.
    void accumulate(int32_t frameIndex, const Image16& frame);
    // The fused image; consumes the buffers. Black without frames.
    Image16 finalize();

private:
    int32_t width_, height_, smoothing_, framesAdded_ = 0;
    LevelSizes levels_;
    std::vector<RgbPlanes> levelSums_;
    std::vector<GrayImage> levelWeights_;
    // The frames' plain band sums from the third level on, for the coarse bands where they all agree.
    std::vector<RgbPlanes> plainSums_;
    // What noise of unit variance in one plane gives per level: its band variance and its evidence.
    struct NoiseGains {
        std::vector<double> band, evidence;
    };
    static NoiseGains noiseGains(int32_t levels);
    NoiseGains gains_;
    NoiseModel noise_;
    FrameNoise seenNoise_;  // without the stack's noise: the least each bin showed so far
    NoiseModel noiseOf(const Image16& frame);
};

}  // namespace tv
