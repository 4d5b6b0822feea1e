// The median of one strip of output rows from a stack that holds the strip's rows of every frame, one slot per
// frame, so that memory stays within one buffer whatever the number of frames.
#pragma once

#include <cstdint>

#include "imageio/image.h"

namespace tv {

// Median of the n slots of a strip (slot k at stack + k * rows * wOut * 3) into output rows y .. y + rows - 1:
// the value of rank n / 2, or for even n the mean of the two middle values rounded half up.
void medianOfStrip(const uint16_t* stack, int32_t n, int32_t wOut, int32_t rows, int32_t y, Image16& output);

// Rows per strip: as many as keep the stack of all n frames' rows (wOut x 6 bytes each) within stackBudget,
// at least one, at most hOut.
int32_t stripRows(int32_t wOut, int32_t hOut, int32_t n, uint64_t stackBudget);

}  // namespace tv
