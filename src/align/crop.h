// The common crop: the rectangle of the reference grid that every moved frame covers, so that the margins a
// warp fills with repeated edge pixels are cut away; and cutting an image to a rectangle.
#pragma once

#include <cstdint>
#include <vector>

#include "align/transform.h"
#include "imageio/image.h"

namespace tv {

// For frames of W x H and the transforms of all frames: the covered rectangle, with at most a fifth of the
// frame removed on each side and at least 16 x 16 pixels, always inside the frame. Near-identity transforms
// (and so no alignment) leave the full frame (0, 0, W, H).
CropRect commonCrop(int32_t W, int32_t H, const std::vector<FrameTransform>& transforms);

// The part of image inside rect, which must lie inside the image; a copy when rect is the whole image.
Image16 cropImage(const Image16& image, const CropRect& rect);

}  // namespace tv
