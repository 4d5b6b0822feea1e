// The noise of a stack's frames, as the selective mode's weights need it: per channel and brightness, the variance
// of the finest Laplacian band (a plane less the expansion of its halving). Each frame is measured on tiles spread
// over it; a tile where the frame holds detail reads higher than its noise, never lower, so the stack's noise is
// the least any frame shows at each brightness, held under what its cleaner neighbours allow.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "imageio/image.h"

namespace tv {

// Brightness bins of a frame's measurement.
constexpr int32_t kNoiseBins = 16;

// One frame's measurement: per channel and brightness bin, the finest band's variance read from the 25th
// percentile of its squares (a quarter of a normal variable's squares lie below 0.1015 of its variance), or 0
// where too few samples fell in the bin.
struct FrameNoise {
    std::array<std::array<float, kNoiseBins>, 3> variance{};
};

// The stack's noise: per channel and brightness bin, the finest band's noise variance. at reads it between bin
// centres.
struct NoiseModel {
    std::array<std::array<float, kNoiseBins>, 3> variance{};
    bool known = false;  // false: nothing was measured (the weights then see no noise)
    float at(int32_t channel, float v) const {
        const float u = std::min(std::max(v * kNoiseBins - 0.5f, 0.0f), float(kNoiseBins - 1));
        const int32_t b = std::min(int32_t(u), kNoiseBins - 2);
        const float f = u - float(b);
        const auto& c = variance[size_t(channel)];
        return c[size_t(b)] * (1.0f - f) + c[size_t(b + 1)] * f;
    }
};

// Squares of finest-band values binned by brightness and their float exponent (the histogram both the frame
// measurement and the selective accumulator read quantiles from). Counts are integers, so the order they are
// added in does not matter.
class BandHistogram {
public:
    BandHistogram();
    void add(float square, float brightness);
    void add(const BandHistogram& other);
    // The variance per bin, as FrameNoise holds it, of one channel's counts.
    std::array<float, kNoiseBins> variances() const;

private:
    std::vector<uint64_t> counts_;
};

// The frame measured on a grid of tiles of 96 x 96 pixels (at most 24 of them), every pixel of a tile's inside.
FrameNoise frameNoise(const Image16& frame);

// The stack's noise: per channel and bin the least variance any frame measured, then at every bin the least that
// any measured bin allows when noise changes at most in proportion to brightness plus kNoiseFloorLevel (as
// photon noise grows, or as gamma encoding lifts it in the shadows): a bin where every frame holds detail takes
// what the nearest clean bins allow, and a guess errs low (the frames' noise then averages less) rather than high
// (their detail would).
NoiseModel stackNoise(const std::vector<FrameNoise>& frames);
constexpr float kNoiseFloorLevel = 0.02f;

}  // namespace tv
