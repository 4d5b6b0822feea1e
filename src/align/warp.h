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

// Rows y .. y + rows - 1 of the output area rect (rect.width x rows pixels into out) warped from a band of a
// W x H frame: band holds frame rows firstRow ... firstRow + band.height - 1, and a frame row outside it reads
// the band's nearest row. With the whole frame as the band these are rows of warpFrame(frame, T, rect).
void warpRows(const Image16& band, int32_t firstRow, int32_t W, int32_t H, const FrameTransform& T,
              const CropRect& rect, int32_t y, int32_t rows, uint16_t* out);
// The same rows formed on the calling thread alone, for a caller that spreads its own work over threads.
void warpRowsHere(const Image16& band, int32_t firstRow, int32_t W, int32_t H, const FrameTransform& T,
                  const CropRect& rect, int32_t y, int32_t rows, uint16_t* out);

}  // namespace tv
