// Resampling of a frame onto the reference grid with its transform: a copy when the transform is near the
// identity, a shifted copy for whole-pixel translations, and otherwise a normalised 6 x 6 Lanczos-3 kernel
// whose result is held within the 2 x 2 source pixels around each position. Positions outside the frame
// repeat its edge pixels.
#pragma once

#include "align/transform.h"
#include "imageio/image.h"

namespace tv {

// sinc(t) sinc(t / 3) in single precision: 1 for |t| < 1e-6, 0 for |t| >= 3.
float lanczos3(float t);

// The source resampled onto the reference grid: output pixel p takes the source colour at mapPoint(T, p).
// The output has the source's size.
Image16 warpFrame(const Image16& source, const FrameTransform& T);

// The part of warpFrame(source, T) inside rect, which must lie inside the frame, formed without the rest.
Image16 warpFrame(const Image16& source, const FrameTransform& T, const CropRect& rect);

}  // namespace tv
