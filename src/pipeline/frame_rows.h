// The one source of the frames' rows for fusion: for frame k, bands of rows already placed on the output grid
// (warped with its transform and cut to the output rectangle, or its own rows when it needs no warp), from the
// decoded frame, from a frame kept from the alignment pass, or straight from an uncompressed 16-bit RGB TIFF file.
// Whether a frame is warped, cut or read as it is stored is decided here, once (placementOf).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "align/transform.h"
#include "base/read_ahead.h"
#include "fusion/placed_frame.h"
#include "imageio/image.h"
#include "imageio/strip_access.h"
#include "pipeline/frame_geometry.h"
#include "pipeline/kept_frames.h"

namespace tv {

// How a frame of sourceWidth x sourceHeight reaches the output grid.
struct Placement {
    int32_t sourceWidth = 0, sourceHeight = 0;
    FrameTransform transform = identityTransform();
    CropRect rect;  // the part of the reference grid the output covers
    // Output row i is the frame's row rect.y + i as stored (a transform that counts as the identity, and whole
    // rows): read straight from the file or the decoded frame, nothing warped.
    bool rowsAsStored = false;
    // Its rows as stored, and all of them: the frame is its own placed frame.
    bool asStored = false;
};

// A frame of W x H with transform T, cut to rect.
Placement placementOf(int32_t W, int32_t H, const FrameTransform& T, const CropRect& rect);
// Frame k of a job: its transform when the frames were aligned (else the identity), cut to the geometry's output
// rectangle (the common crop, or the whole frame, as the geometry was found).
Placement placementOf(const FrameGeometry& geometry, int32_t k);

struct RowRange {
    int32_t r0, r1;  // frame rows [r0, r1)
};

// The frame rows needed to warp output rows y .. y + rows - 1 of the area rect (reference rows rect.y + y ...)
// of a W x H frame with T: exactly those rows (clamped) for a near-identity T, otherwise the mapped rows of
// nine columns at the band's first and last row, widened by 6 rows above and 7 below. Always 0 <= r0 < r1 <= H
// unless rows < 1 or H < 1 (then 0, 0).
RowRange sourceRowRange(int32_t W, int32_t H, const FrameTransform& T, const CropRect& rect, int32_t y, int32_t rows);

// A decoded frame placed as placement says: its rows warped and cut as they are asked for; whole, the frame
// itself when it is stored as placed, else warped whole (the decoded frame is let go either way).
PlacedFrame placeDecoded(Image16 frame, const Placement& placement, int32_t k);

// A frame read from its uncompressed 16-bit RGB TIFF file as its rows are asked for, never held whole: rows as
// stored straight into the caller's buffer, else the source rows around them (sourceRowRange) warped.
class FileFrame {
public:
    FileFrame(TiffStripIndex index, const Placement& placement);
    // Opens the file for reads from any number of threads at once; false with problem set when it cannot be.
    bool open(Problem& problem);
    void close();
    // Rows [y0, y1) of the placed frame into rows, on the calling thread; the file must be open. False with
    // problem set on a read failure.
    bool read(int32_t y0, int32_t y1, uint16_t* rows, Problem& problem) const;
    const Placement& placement() const { return placement_; }

private:
    TiffStripIndex index_;
    Placement placement_;
    TiffFile file_;
};

// frame, opened, as a placed frame: rows read as asked for, whole read on every thread into an image of its own.
// False with problem set when the file cannot be opened.
bool placeFromFile(std::shared_ptr<FileFrame> file, int32_t k, PlacedFrame& frame, Problem& problem);

// The frames of a job for its fusion pass, in input order: each decoded once more, or taken from those kept from
// the alignment pass, the next one decoded while the current one is fused. With fromFiles, a frame whose rows
// are its own rows as stored and which is an uncompressed 16-bit RGB TIFF is only indexed, and its rows are read
// from the file as they are asked for.
class FrameRows {
public:
    FrameRows(const std::vector<std::string>& inputs, const FrameGeometry& geometry, KeptFrames* kept,
              bool fromFiles);
    // Frame k (0, 1, ... in turn), with its exposure gains when the geometry has them: the loader's or the
    // reader's problem when it cannot be read, SizeMismatch when its size is not the job's.
    StageError take(int32_t k, PlacedFrame& frame);

private:
    StageError takePlaced(int32_t k, PlacedFrame& frame);
    struct Source {
        Image16 decoded;
        TiffStripIndex index;  // empty unless the frame is read from its file
    };

    const std::vector<std::string>& inputs_;
    const FrameGeometry& geometry_;
    KeptFrames* const kept_;
    const bool fromFiles_;
    // Each frame's file probed once for reading ahead: its strip index, when it is an uncompressed 16-bit RGB TIFF.
    std::vector<TiffStripIndex> probed_;
    ReadAhead<Source> ahead_;
};

}  // namespace tv
