// Synthetic data of the self-test, built in memory.
#pragma once

#include "align/transform.h"

namespace tv {

// The alignment scene, 256 x 192: soft blobs, a curved ring, two bars and a fine diagonal texture. The moved
// scene shows it rotated by 0.008 rad about the centre and shifted by (2.35, -1.7), with a bright occluder over
// rows 12..31 and columns 60..179; a point at P in the first lies at that motion of P in the second.
Luma16 alignmentScene(bool moved);

// A working image holding sample / 65535 of every sample of the plane.
GrayImage workingImageOf(const Luma16& plane);

}  // namespace tv
