// Weighted sums of Laplacian bands, level by level, as the band-selecting modes keep them: a frame's colour
// planes split into bands and added under per-pixel weights, and the sums divided and collapsed at the end.
#pragma once

#include <cstdint>
#include <functional>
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

// The Gaussian levels of colour plane k (0 red, 1 green, 2 blue) of the frame at the sizes given: element i for
// level i >= 1, each the reduction of the one below; element 0 stays empty, since level 0 is read straight from
// the frame's samples, converted as splitPlane converts them.
std::vector<GrayImage> planeLevels(const Image16& frame, int k, const LevelSizes& sizes);

// Takes row y of level i and, below the top, the same row of the expansion of level i + 1 (the band is their
// difference); at the top level, expanded is null. Called level by level from level 0, and for the rows of
// one level from several threads at once.
using LevelRows = std::function<void(int32_t i, int32_t y, const float* level, const float* expanded)>;

// Hands take every row of every level of plane k of the frame, from the plane's levels (planeLevels).
void forLevelRows(const Image16& frame, int k, const LevelSizes& sizes, const std::vector<GrayImage>& levels,
                  const LevelRows& take);

// Adds band i of each colour plane of the frame (level i less the expansion of level i + 1; the top level
// itself) times bandWeights[i] into sums[i]. planes holds the planes' levels (planeLevels) when the caller has
// them, each let go once its plane is added; else each plane's are formed here, one plane's at a time. With
// plainSums, band i of every level i >= plainFrom is also added unweighted into plainSums[i - plainFrom].
void addWeightedBands(const Image16& frame, const LevelSizes& levels, const std::vector<GrayImage>& bandWeights,
                      std::vector<RgbPlanes>& sums, std::vector<std::vector<GrayImage>> planes = {},
                      std::vector<RgbPlanes>* plainSums = nullptr, int32_t plainFrom = 0);

// Divides every level's sums by its weights (by nothing where they are not above 1e-12: 0): the fused bands.
// Consumes the weights.
void divideWeightedSums(std::vector<RgbPlanes>& sums, std::vector<GrayImage>& weights, const LevelSizes& levels);

// Collapses a pyramid of bands (the top level itself) into full-size planes. Consumes the bands.
RgbPlanes collapseBands(std::vector<RgbPlanes>& bands, const LevelSizes& levels);

// divideWeightedSums, then collapseBands.
RgbPlanes collapseWeightedSums(std::vector<RgbPlanes>& sums, std::vector<GrayImage>& weights, const LevelSizes& levels);

}  // namespace tv
