// Exposure and colour matched between the frames of a stack: a thumbnail of block means per channel, which defocus
// leaves as they are away from strong edges, and the gain per channel that makes a frame's thumbnail, read where
// its transform puts the reference's blocks, match the reference's (a flash that did not recycle, auto exposure,
// changing daylight, a lamp). Gamma-encoded samples scale by the same factor as linear ones under a power law,
// so one gain per channel is the model.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "align/transform.h"
#include "imageio/image.h"

namespace tv {

struct ColourThumbnail {
    int32_t blocksX = 0, blocksY = 0;  // whole blocks only
    int32_t block = 0;                 // block side, frame pixels
    std::vector<float> means;          // blocks row by row, three samples each, 0 ... 1
};

// Block means of frame (every channel; blocks of max(8, longer side / 128) pixels), from exact integer sums.
ColourThumbnail colourThumbnail(const Image16& frame);

using ChannelGains = std::array<float, 3>;

// The gains that bring frame (of width x height pixels; T maps the reference grid into it) to the reference's
// exposure and colour: per channel the mean, near their median, of the ratios of reference to frame sums over
// tiles of 8 x 8 blocks that the frame shows whole, with no block near clipping or black (defocus moves light
// within a tile, hardly out of it). A gain the ratio of the tiles' total sums does not bear out (to a third of its
// step from 1) is 1: the frames' content differs there, not their exposure. All are 1 when fewer than 4 tiles
// qualify.
ChannelGains matchingGains(const ColourThumbnail& reference, const ColourThumbnail& frame, const FrameTransform& T,
                           int32_t width, int32_t height);

// The gains of a whole stack (each frame's against the reference) made relative to the exposure most frames have:
// each channel divided by the stack's median gain, so that a reference that drifted itself does not pass its
// drift on to every frame; gains within 1.5 % of 1 become 1.
void toTypicalExposure(std::vector<ChannelGains>& gains);

// Whether gains change anything.
inline bool isUnit(const ChannelGains& g) { return g[0] == 1.0f && g[1] == 1.0f && g[2] == 1.0f; }

// Multiplies count interleaved RGB samples by the gains, rounded and held within 0 ... 65535.
void applyGains(uint16_t* samples, size_t count, const ChannelGains& gains);

}  // namespace tv
