// The files a job writes, as its outputs describe them: the result, and beside it the depth map and the aligned
// frames, which see every frame as fusion takes it. Each carries the first frame's metadata, captured once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/problem.h"
#include "fusion/sharpest_frame.h"
#include "imageio/image.h"
#include "imageio/tiff_writer.h"
#include "pipeline/stack_request.h"

namespace tv {

// What the outputs carry from the first frame: for the engine's own TIFF what a TIFF's tags hold and the ICC
// profile of any format, else everything the frame holds, named as made by outputs.software.
OutputMetadata carriedMetadata(const std::string& firstFrame, const JobOutputs& outputs);

// Writes the result at path as outputs say, with the carried metadata; the writer's problem when it cannot.
std::optional<Problem> writeResult(const std::string& path, const Image16& image, const OutputMetadata& carried,
                                   const JobOutputs& outputs);

// The outputs that see every placed frame. Neither holds more than one frame: each aligned frame is written when it
// comes, and the depth map keeps two planes of the output's size.
class PlacedFrameOutputs {
public:
    PlacedFrameOutputs(const JobOutputs& outputs, const OutputMetadata& carried, int32_t smoothing);
    // Frame k of the job, placed on the output grid.
    std::optional<Problem> add(int32_t k, const Image16& frame);
    // Writes the depth map of frames frames, when one was asked for.
    std::optional<Problem> finish(int32_t frames);
    // Every file written so far, in order.
    const std::vector<std::string>& written() const { return written_; }

private:
    const JobOutputs& outputs_;
    const OutputMetadata& carried_;
    int32_t smoothing_;
    std::optional<SharpestFrameMap> sharpest_;
    std::vector<std::string> written_;
};

}  // namespace tv
