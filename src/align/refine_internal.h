// Internals of the refinement, exposed so tests can check the interpolation every fit samples through.
#pragma once

#include "align/transform.h"

namespace tv::detail {

// Catmull-Rom interpolation of the plane at (x, y) (position clamped into the plane), scaled to [0, 1].
float sampleBicubic(const Luma16& luma, double x, double y);

}  // namespace tv::detail
