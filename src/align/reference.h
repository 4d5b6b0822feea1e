// Analysis of the reference frame for the precise alignment: well-textured sample points spread evenly over
// the picture, each with its luminance, so that other frames can be compared with the reference at these
// points without keeping the reference's pixels.
#pragma once

#include <vector>

#include "align/transform.h"

namespace tv {

struct RefPoint {
    float x;      // column (whole number)
    float y;      // row (whole number)
    float value;  // luminance in [0, 1]
    float score;  // texture strength |gx| + |gy|
};

// Points of the luma plane in 5 x 5 cells inside margins of a 32nd of each side (8 below 288 pixels), scanned
// every st-th pixel (st = min(W, H) / 640, at least 2), kept where the central-difference score exceeds 0.012,
// at most the 1600 strongest per cell, each cell's points in scan order; cells in row-major order. Empty for planes
// below 64 pixels on a side, with an inner area below 32, or without texture.
std::vector<RefPoint> analyzeReference(const Luma16& luma);

}  // namespace tv
