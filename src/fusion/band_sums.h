// Weighted sums of Laplacian bands, level by level, as the band-selecting modes keep them: a frame's colour
// planes split into bands and added under per-pixel weights, and the sums divided and collapsed at the end.
#pragma once

#include <cstdint>
#include <vector>

#include "fusion/focus.h"
#include "imageio/image.h"

namespace tv {

// The level sizes of a pyramid: level 0 the frame's, each next one max((w + 1) / 2, 1) x max((h + 1) / 2, 1).
struct LevelSizes {
    std::vector<int32_t> widths, heights;
};

// Sizes levels levels of a width x height pyramid and sets up, level by level, its sums and weights at 0.
void allocateBandSums(int32_t width, int32_t height, int32_t levels, LevelSizes& sizes, std::vector<RgbPlanes>& sums,
                      std::vector<GrayImage>& weights);

// Adds band i of each colour plane of the frame (level i less the expansion of level i + 1; the top level
// itself) times bandWeights[i] into sums[i], one plane's pyramid held at a time.
void addWeightedBands(const Image16& frame, const LevelSizes& levels, const std::vector<GrayImage>& bandWeights,
                      std::vector<RgbPlanes>& sums);

// Divides every level's sums by its weights (by nothing where they are not above 1e-12: 0) and collapses the
// pyramid into full-size planes. Consumes the sums and the weights.
RgbPlanes collapseWeightedSums(std::vector<RgbPlanes>& sums, std::vector<GrayImage>& weights, const LevelSizes& levels);

}  // namespace tv
