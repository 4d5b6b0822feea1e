// Synthetic data of the self-test, built in memory.
#pragma once

#include <cstdint>

#include "align/transform.h"
#include "imageio/image.h"

namespace tv {

// The alignment scene, 256 x 192: soft blobs, a curved ring, two bars and a fine diagonal texture. The moved
// scene shows it rotated by 0.008 rad about the centre and shifted by (2.35, -1.7), with a bright occluder over
// rows 12..31 and columns 60..179; a point at P in the first lies at that motion of P in the second.
Luma16 alignmentScene(bool moved);

// A working image holding sample / 65535 of every sample of the plane.
GrayImage workingImageOf(const Luma16& plane);

// Frame k (0, 1, 2) of the fusion check, 160 x 120: a fine pattern in the k-th third of the width, smooth
// elsewhere.
Image16 fusionFrame(int32_t k);

// Frame k of the median consistency check, 64 x 47 hashed samples.
Image16 medianFrame(uint32_t k);

// Frame l (0 ... 4) of the direct-read median check, 64 x 47 hashed samples, and its transform.
Image16 directReadFrame(uint32_t l);
FrameTransform directReadTransform(int32_t l);

// The output rectangle of the direct-read median check.
inline constexpr CropRect kDirectReadRect{4, 3, 55, 41};

}  // namespace tv
