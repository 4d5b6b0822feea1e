// Exact per-sample median of a large stack of uncompressed 16-bit RGB TIFF files, strip by strip of output
// rows: each strip reads from every file only the rows it needs, warps them onto the reference grid, stacks
// them in one buffer and takes the median, so memory stays within one buffer whatever the number of frames.
// Frames that need no warp are read band by band on every thread instead, without the strip buffer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "align/transform.h"
#include "fusion/median_kernels.h"
#include "imageio/image.h"
#include "imageio/strip_access.h"

namespace tv {

struct RowRange {
    int32_t r0, r1;  // frame rows [r0, r1)
};

// The frame rows needed to warp output rows y .. y + rows - 1 of the area rect (reference rows rect.y + y ...)
// of a W x H frame with T: exactly those rows (clamped) for a near-identity T, otherwise the mapped rows of
// nine columns at the strip's first and last row, widened by 6 rows above and 7 below. Always 0 <= r0 < r1 <= H
// unless rows < 1 or H < 1 (then 0, 0).
RowRange sourceRowRange(int32_t W, int32_t H, const FrameTransform& T, const CropRect& rect, int32_t y, int32_t rows);

// Output rows y .. y + rows - 1 of the area rect warped with T into slot (rect.width x rows pixels), reading
// the frame through band, which holds frame rows r0 ... r0 + band.height - 1 (nearest band row outside).
void warpStripRows(const Image16& band, int32_t r0, int32_t W, int32_t H, const FrameTransform& T, const CropRect& rect,
                   int32_t y, int32_t rows, uint16_t* slot);

// Median of the n slots of a strip (slot k at stack + k * rows * wOut * 3) into output rows y .. y + rows - 1:
// the value of rank n / 2, or for even n the mean of the two middle values rounded half up.
void medianOfStrip(const uint16_t* stack, int32_t n, int32_t wOut, int32_t rows, int32_t y, Image16& output);

// Rows per strip: as many as keep the stack of all n frames' rows (wOut x 6 bytes each) within stackBudget,
// at least one, at most hOut.
int32_t stripRows(int32_t wOut, int32_t hOut, int32_t n, uint64_t stackBudget);

// The median of all frames (every index of size W x H, transforms one per frame) over the area rect, in strips
// whose stack of all frames' rows takes at most stackBudget bytes (at least one row). reportStrip(s, strips) is
// called before strip s. False with the reader's message when a row read fails. When no frame needs a warp
// (near-identity transforms, whole rows) and all files can be open at once, no strip of all frames is held:
// each thread reads its rows of a strip in bands of directBandBytes of all frames (at least one row) and takes
// their medians.
bool stripMedian(const std::vector<TiffStripIndex>& frames, const std::vector<FrameTransform>& transforms,
                 const CropRect& rect, int32_t W, int32_t H, uint64_t stackBudget,
                 const std::function<void(int32_t strip, int32_t strips)>& reportStrip, Image16& output,
                 std::string& message, uint64_t directBandBytes = kMedianReadBandBytes);

}  // namespace tv
