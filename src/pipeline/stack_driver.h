// The stacking job: validation, then frame geometry (or an alignment stage), fusion of every frame,
// finalisation and writing, with fixed progress reports and one error line and exit code for any failure.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "imageio/tiff_writer.h"
#include "pipeline/frame_geometry.h"
#include "pipeline/job_progress.h"
#include "pipeline/stack_request.h"

namespace tv {

// Validates the request (INVALID_ARGS, exit 2) and runs the job. Returns the process exit code.
int runStack(StackOptions options, std::ostream& out, std::ostream& err);

// What a program that runs a job in-process gives it: a listener told every progress report, a writer that
// takes the engine's TIFF writer's place, and an observer of the placed frames (each optional).
struct JobHooks {
    JobListener listener;
    std::function<bool(const Image16& image, const OutputMetadata& metadata, std::string& message)> write;
    // When given, every frame is handed to fusion whole (the median never goes strip by strip) and shown to it
    // first, placed on the output grid: frame k of the inputs. False with message set fails the job (IO_WRITE).
    std::function<bool(int32_t k, const Image16& frame, std::string& message)> placedFrame;
};

// How a job in-process ended: its exit code, and on failure what failed with the error line's message; on
// success the output's size and the job's time.
struct JobOutcome {
    int exitCode = 0;
    std::optional<Failure> failure;
    std::string message;
    int32_t width = 0;
    int32_t height = 0;
    int64_t elapsedMs = 0;
    FrameGeometry geometry;  // how the frames were placed, once the alignment is done
    // The inputs left out because they do not belong to the stack (leaveOutStrays), in input order; when fewer
    // than 2 frames remain, the job fails with them as its message's subject (IO_READ).
    std::vector<std::string> leftOut;
};

// Runs a job whose request is already valid (at least two inputs, an output, mode parsed) without printing any
// line; the progress file, when the options name one, is written as usual. With leaveOutStrays, a job whose
// alignment finds frames that do not belong starts again without them.
JobOutcome runStackJob(const StackOptions& options, FusionMode mode, const JobHooks& hooks);

}  // namespace tv
