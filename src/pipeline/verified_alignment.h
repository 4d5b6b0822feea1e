// The alignment of the results whose bits are ours: one pass over the files that finds each frame's motion against
// the one before (as the normal alignment does), then a second look at the whole stack from what the pass kept.
// Only frames with detail link others: the chain through them is checked against the anchor frame directly and
// repaired where another estimate registers better; frames too blurred to link are placed from the sharper frames
// around them, the sharper one blurred until it looks like them; no frame takes a transform that registers it
// worse than leaving it where it is. With exposure matching, every frame gets the gains that match it to the
// reference frame.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pipeline/frame_geometry.h"
#include "pipeline/job_progress.h"
#include "pipeline/kept_frames.h"

namespace tv {

// Aligns inputs as told above, decoding every frame once (each offered to kept, when given, for the fusion
// pass), reporting each frame before it is aligned; what the second look needs of each frame waits in memory or
// in a temporary file in spoolDirectory. IO_READ or DIMENSION_MISMATCH (against the first frame) on bad input.
// Fills every field of geometry, the gains with matchExposure and the placements.
StageError alignVerified(const std::vector<std::string>& inputs, const AlignmentSettings& settings,
                         const JobProgress& progress, FrameGeometry& geometry, KeptFrames* kept,
                         const std::string& spoolDirectory);

}  // namespace tv
