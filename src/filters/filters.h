// Float image filters shared by alignment and the focus-driven fusion modes: the 5-tap binomial blur, the
// half-size reduction and bilinear expansion of image pyramids, a clipped box mean, and the guided filter
// of He, Sun and Tang. Every path (vector groups of four, scalar tails, any thread count) gives the same bits.
#pragma once

#include <cstdint>
#include <functional>

#include "imageio/image.h"

namespace tv {

// Separable (1 4 6 4 1)/16 blur with edge pixels repeated; same size as the source.
GrayImage blur5(const GrayImage& source);

// Takes row y of a blur (the source's width of samples). Called from several threads at once, for different rows.
using BlurredRow = std::function<void(int32_t y, const float* row)>;

// blur5(source) handed to take one row at a time, never stored whole: for a pass that reads each blurred sample
// once. Every row of a non-empty source is handed over exactly once.
void blur5Rows(const GrayImage& source, const BlurredRow& take);

// Even rows and columns of blur5(source): max((w+1)/2, 1) x max((h+1)/2, 1). The source must be at least 1 x 1.
GrayImage reduceHalf(const GrayImage& source);

// Writes row y (width samples) of an image formed on the fly into row. Called from several threads at once,
// for different rows.
using RowSource = std::function<void(int32_t y, float* row)>;

// reduceHalf of the w x h image (w and h at least 1) whose rows source writes, each row asked for once: for a
// source that is not stored as an image of its own.
GrayImage reduceHalfOfRows(int32_t w, int32_t h, const RowSource& source);

// Mean over the window of the given radius clipped at the borders (divisor = samples inside), running sums in
// double. Radius <= 0, an empty or a 1 x 1 source give a copy of the source.
GrayImage boxMean(const GrayImage& source, int32_t radius);

// Takes the means of row y, columns [x0, x1), from column x0 on. Called from several threads at once, for
// different columns or rows.
using BoxMeanRows = std::function<void(int32_t y, int32_t x0, int32_t x1, const float* means)>;

// boxMean(source, radius) handed to take a part of a row at a time as it is formed, never stored whole: for a
// pass that reads each mean once. Every mean of a non-empty source is handed over exactly once, and by then
// rows up to its own of the source are read for good: take may overwrite them.
void boxMeanRows(const GrayImage& source, int32_t radius, const BoxMeanRows& take);

// Bilinear expansion to width x height sampling the source at half the destination coordinate, edges clamped.
GrayImage expandBilinear(const GrayImage& source, int32_t width, int32_t height);

// Takes row y of an expansion (width samples). Called from several threads at once, for different rows.
using ExpandedRow = std::function<void(int32_t y, const float* row)>;

// expandBilinear(source, width, height) handed to take one row at a time, never stored whole: for a pass that
// reads each expanded sample once. Every row is handed over exactly once.
void expandBilinearRows(const GrayImage& source, int32_t width, int32_t height, const ExpandedRow& take);

// Edge-preserving smoothing of input guided by guide (box means of the radius). The input when the radius is
// <= 0, the input is empty, or the guide's size differs. The input is taken by value: a caller that moves it
// in lets it go as soon as its means are formed. With zeroUnlessPositive, every output value that is not above
// 0 (NaN included) becomes 0, as in a pass over the result, but formed with the output.
GrayImage guidedFilter(const GrayImage& guide, GrayImage input, int32_t radius, float eps,
                       bool zeroUnlessPositive = false);

}  // namespace tv
