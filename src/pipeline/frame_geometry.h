// Frame geometry of a stacking job: the size every frame must have, one transform per frame onto the
// reference grid, and the output rectangle. Found by decoding the first frame (alignment off) or by an
// alignment stage, which decodes every frame once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "align/exposure.h"
#include "align/transform.h"
#include "base/problem.h"
#include "fusion/frame_noise.h"
#include "imageio/image.h"
#include "pipeline/job_progress.h"
#include "pipeline/kept_frames.h"

namespace tv {

// How the verified alignment placed a frame (what the command for people tells with -v).
enum class FramePlacement {
    Reference,  // its grid is the output's
    Chained,    // through its neighbours, confirmed against the reference
    Repaired,   // its chain registered worse than another estimate, which it took
    Identity,   // every estimate registered it worse than leaving it where it is
    Neighbours, // too blurred to link others: placed from the sharper frames around it
    Direct,     // estimated against the reference directly and refined at full resolution
    Straight,   // the chain alone (an alignment without a second look), or no alignment
};

// What an alignment whose bits are ours adds to the specified one.
struct AlignmentSettings {
    bool breathing = true;
    bool crop = true;
    bool matchExposure = true;
    bool measureNoise = false;  // each frame's noise measured as it is decoded
    // The frame whose grid is the output's; -1: for the focus modes the frame with detail nearest the middle one
    // (the middle one itself unless it is too blurred to place the others), for the statistic modes the middle one.
    int32_t reference = -1;
};

struct FrameGeometry {
    int32_t sourceWidth = 0;
    int32_t sourceHeight = 0;
    std::vector<FrameTransform> transforms;  // frame k at index k; identities unless aligned
    CropRect cropRect;                       // region of the reference grid the output covers
    bool aligned = false;
    int32_t reference = -1;                  // the frame whose grid is the output's (-1: the middle one, N / 2)
    std::vector<ChannelGains> gains;         // frame k's exposure gains; empty when none are applied
    std::vector<FramePlacement> placements;       // empty unless the alignment was verified
    // Frames that do not belong to the stack (no registration near the stack's own, or a transform no real stack
    // shows), in input order; only an alignment whose bits are ours finds them.
    std::vector<int32_t> strays;
    // Each frame's noise as the alignment pass measured it (empty unless it was asked to): for the selective
    // mode's weights.
    std::vector<FrameNoise> noise;
};

// Whether a transform is one no real stack shows between its frames: a scale beyond 0.9 ... 1.1, a turn of more
// than 0.1 radian, or a shift of more than a quarter of the frame's shorter side.
bool implausibleTransform(const FrameTransform& T, int32_t W, int32_t H);

// A failure of a stage on bad input: its problem. Empty on success.
using StageError = std::optional<Problem>;

// Decodes frame k of a stack and forms its alignment images (the luma plane too when withLuma); seen, when given,
// looks at the decoded frame first; then it is offered to kept (when given) with the processor time its decoding
// took in the decoder's own code. False with the loader's problem when the file cannot be read.
bool prepareFrame(const std::string& path, int32_t k, bool withLuma, KeptFrames* kept, AlignFrame& frame,
                  Problem& problem, const std::function<void(const Image16&)>& seen = {});

// Alignment off: decodes the first input only to learn the size; identity transforms and the full frame.
StageError measureFirstFrame(const std::vector<std::string>& inputs, FrameGeometry& geometry);

// Alignment of neighbouring frames, chained to the middle frame (index N / 2), with the breathing scale when
// breathing is set and the common crop when crop is set. Decodes every frame once and holds at most two
// working images; reports each frame before aligning it. The loader's problem or SizeMismatch (against the first
// frame) on bad input. Every decoded frame is offered to kept (when given) for the fusion pass.
StageError alignNeighbours(const std::vector<std::string>& inputs, bool breathing, bool crop,
                           const JobProgress& progress, FrameGeometry& geometry, KeptFrames* kept = nullptr);

// Precise alignment of every frame directly against the middle frame (index N / 2): the reference analysed
// once at full resolution, each other frame estimated on the working images (no scale search) and refined on
// its full-resolution luminance; then the common crop when crop is set. One other frame is held at a time.
// The loader's problem or SizeMismatch (against the reference, in input order) on bad input. Every decoded frame is
// offered to kept (when given) for the fusion pass. With ours, against ours' reference when it names one, no
// frame takes a transform that registers it worse than the identity, and with its exposure matching each frame
// gets its gains.
StageError alignToReference(const std::vector<std::string>& inputs, bool crop, const JobProgress& progress,
                            FrameGeometry& geometry, KeptFrames* kept = nullptr, const AlignmentSettings* ours = nullptr);

}  // namespace tv
