// Frame geometry of a stacking job: the size every frame must have, one transform per frame onto the
// reference grid, and the output rectangle. Found by decoding the first frame (alignment off) or by an
// alignment stage, which decodes every frame once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "align/transform.h"
#include "imageio/image.h"
#include "pipeline/job_progress.h"
#include "pipeline/kept_frames.h"

namespace tv {

struct FrameGeometry {
    int32_t sourceWidth = 0;
    int32_t sourceHeight = 0;
    std::vector<FrameTransform> transforms;  // frame k at index k; identities unless aligned
    CropRect cropRect;                       // region of the reference grid the output covers
    bool aligned = false;
};

// A failure of a stage on bad input: what failed and the error line's message. Empty on success.
struct StageError {
    std::optional<Failure> failure;
    std::string message;
    explicit operator bool() const { return failure.has_value(); }
};

// Alignment off: decodes the first input only to learn the size; identity transforms and the full frame.
StageError measureFirstFrame(const std::vector<std::string>& inputs, FrameGeometry& geometry);

// Alignment of neighbouring frames, chained to the middle frame (index N / 2), with the breathing scale when
// breathing is set and the common crop when crop is set. Decodes every frame once and holds at most two
// working images; reports each frame before aligning it. IO_READ or DIMENSION_MISMATCH (against the first
// frame) on bad input. Every decoded frame is offered to kept (when given) for the fusion pass.
StageError alignNeighbours(const std::vector<std::string>& inputs, bool breathing, bool crop,
                           const JobProgress& progress, FrameGeometry& geometry, KeptFrames* kept = nullptr);

// Precise alignment of every frame directly against the middle frame (index N / 2): the reference analysed
// once at full resolution, each other frame estimated on the working images (no scale search) and refined on
// its full-resolution luminance; then the common crop when crop is set. One other frame is held at a time.
// IO_READ or DIMENSION_MISMATCH (against the reference, in input order) on bad input. Every decoded frame is
// offered to kept (when given) for the fusion pass.
StageError alignToReference(const std::vector<std::string>& inputs, bool crop, const JobProgress& progress,
                            FrameGeometry& geometry, KeptFrames* kept = nullptr);

}  // namespace tv
