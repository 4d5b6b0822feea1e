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

// What the Software tag of an aligned frame and a depth map adds to the outputs' own.
inline constexpr const char* kAlignedFrameSoftware = ", aligned frame";
inline constexpr const char* kDepthMapSoftware = ", depth map";

// What the outputs carry from the first frame: for the engine's own TIFF what a TIFF's tags hold and the ICC
// profile of any format, else everything the frame holds, named as made by outputs.software.
OutputMetadata carriedMetadata(const std::string& firstFrame, const JobOutputs& outputs);

// Writes the result at path as outputs say, with the carried metadata; the writer's problem when it cannot.
std::optional<Problem> writeResult(const std::string& path, const Image16& image, const OutputMetadata& carried,
                                   const JobOutputs& outputs);

// Whether a file can be made at path, found before any work by making (and removing) a file in its folder, or in
// the nearest folder above that exists when its own is to be made: OutputNotCreated with the system's text when
// it cannot.
std::optional<Problem> checkWritable(const std::string& path);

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
    // The files are the job's to keep: the job is done.
    void keep() { kept_ = true; }
    // Unless kept, removes the aligned frames written, and their folder when it was made for them: a job that
    // fails or stops on an exception leaves none behind (nor one cancelled: they are registered for that).
    ~PlacedFrameOutputs();

private:
    const JobOutputs& outputs_;
    const OutputMetadata& carried_;
    int32_t smoothing_;
    std::optional<SharpestFrameMap> sharpest_;
    std::vector<std::string> written_;
    std::vector<std::string> aligned_;  // the aligned frames written
    bool folderMade_ = false;           // the folder of the aligned frames did not exist before
    bool kept_ = false;
    int cancelSlot_ = -1;
};

}  // namespace tv
