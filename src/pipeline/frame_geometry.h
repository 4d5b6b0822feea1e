// Frame geometry of a stacking job: the size every frame must have, one transform per frame onto the
// reference grid, and the output rectangle. Found by decoding the first frame (alignment off) or by an
// alignment stage, which decodes every frame once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "align/transform.h"
#include "imageio/image.h"
#include "pipeline/job_progress.h"

namespace tv {

struct FrameGeometry {
    int32_t sourceWidth = 0;
    int32_t sourceHeight = 0;
    std::vector<FrameTransform> transforms;  // frame k at index k; identities unless aligned
    CropRect cropRect;                       // region of the reference grid the output covers
    bool aligned = false;
};

// A failure of a stage on bad input: the error line's code and message, and the exit code. Empty on success.
struct StageError {
    std::string code;
    std::string message;
    int exitCode = 0;
    explicit operator bool() const { return !code.empty(); }
};

// Alignment off: decodes the first input only to learn the size; identity transforms and the full frame.
StageError measureFirstFrame(const std::vector<std::string>& inputs, FrameGeometry& geometry);

}  // namespace tv
