// The stacking job: validation, then frame geometry (or an alignment stage), fusion of every frame,
// finalisation and writing every output, with fixed progress reports and one error line and exit code for any
// failure.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "pipeline/frame_geometry.h"
#include "pipeline/job_progress.h"
#include "pipeline/stack_request.h"

namespace tv {

// Validates the request (INVALID_ARGS, exit 2) and runs the job. Returns the process exit code.
int runStack(StackOptions options, std::ostream& out, std::ostream& err);

// What a program that runs a job in-process gives it: a listener told every progress report (optional).
struct JobHooks {
    JobListener listener;
};

// How a job in-process ended: its exit code (the engine's), and on failure its problem; on success the output's
// size and the job's time.
struct JobOutcome {
    int exitCode = 0;
    std::optional<Problem> problem;
    int32_t width = 0;
    int32_t height = 0;
    int64_t elapsedMs = 0;
    FrameGeometry geometry;  // how the frames were placed, once the alignment is done
    // The inputs left out because they do not belong to the stack (leaveOutStrays), in input order; when fewer
    // than 2 frames remain, the job fails with NoFramesLeft.
    std::vector<std::string> leftOut;
    // Every file the job wrote, in order, the result first and the depth map last.
    std::vector<std::string> written;
};

// Runs a job whose request is already valid (at least two inputs, an output, mode parsed) without printing any
// line; the progress file, when the options name one, is written as usual. With leaveOutStrays, a job whose
// alignment finds frames that do not belong starts again without them.
JobOutcome runStackJob(const StackOptions& options, FusionMode mode, const JobHooks& hooks);

}  // namespace tv
