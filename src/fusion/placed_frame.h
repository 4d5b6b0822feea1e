// A frame as fusion takes it: already placed on the output grid (warped onto the reference frame and cut to the
// output rectangle), handed out in bands of rows, or whole to a consumer that needs every row at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/problem.h"
#include "imageio/image.h"

namespace tv {

// Writes rows [y0, y1) of one source on the output grid to rows ((y1 - y0) rows of its width x 3 samples), on the
// calling thread; called from several threads at once for disjoint ranges. False with problem set when a read
// fails.
using PlacedRows = std::function<bool(int32_t y0, int32_t y1, uint16_t* rows, Problem& problem)>;

struct PlacedFrame {
    int32_t index = 0;  // the frame's position in the input list
    int32_t width = 0;
    int32_t height = 0;
    // True when the rows are read from the frame's file as they are asked for: the frame is never held whole.
    bool fromFile = false;
    PlacedRows rows;
    // The whole frame at once (width x height), given away: the decoded frame itself when it needs no placing
    // (nothing is copied), else formed from its rows; the source holds nothing afterwards, and rows is not to be
    // called again. False with problem set when a read fails.
    std::function<bool(Image16& frame, Problem& problem)> whole;
};

// Rows [y0, y1) of source into rows (rowSamples samples a row), the rows spread over threads. False with the
// first failing read's problem.
bool readRowsInParallel(const PlacedRows& source, int32_t y0, int32_t y1, size_t rowSamples, uint16_t* rows,
                        Problem& problem);

// image (kept by reference, not copied), as a placed frame of its own size: its rows copied out, whole giving
// the image away.
PlacedFrame placedImage(Image16& image, int32_t index = 0);

}  // namespace tv
