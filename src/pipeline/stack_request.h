// A stacking request: the options a job runs with, what it writes, the input list file, and the validation that
// turns the options into a job or one INVALID_ARGS problem.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "base/fusion_modes.h"
#include "base/path_list.h"
#include "base/problem.h"
#include "imageio/frame_budget.h"
#include "imageio/image_formats.h"
#include "imageio/tiff_writer.h"

namespace tv {

// Everything a job writes. The result goes to the request's output path: the engine's own TIFF (16-bit RGB in one
// uncompressed strip, pixels as stored, the first frame's TIFF tags and ICC profile), or, unless ownTiff, a file
// of the format and options in `result` carrying everything the first frame holds (its EXIF, ICC profile, XMP)
// with software as the program that made it.
struct JobOutputs {
    bool ownTiff = true;
    WriteOptions result;
    // Every file the job writes turned upright by the first frame's orientation (which its metadata then says).
    bool upright = false;
    std::string software;
    // An existing file is replaced by an output; without, a file that appears while the job runs is kept and the
    // job fails.
    bool replace = true;
    // The first frame's metadata, when it was read before the job (else the job reads it).
    std::optional<OutputMetadata> firstFrame;
    // Whether the frames are fused into a result; without, the job only aligns them (and writes them to
    // alignedFolder).
    bool fuse = true;
    // Which frame each pixel is sharpest in (the first frame black, the last white), in the format its name asks
    // for (16 bits a sample where the format holds them, else 8, as `result`'s other options say); empty: none.
    // Only the focus modes have one.
    std::string depthMap;
    // A folder for every frame placed on the output grid, as it goes into fusion: "aligned_001.tif" and on, 16-bit
    // TIFF (Deflate); empty: none.
    std::string alignedFolder;

    // Whether an output needs every frame whole as fusion takes it.
    bool showsPlacedFrames() const { return !depthMap.empty() || !alignedFolder.empty(); }
};

// Where frame k (from 0) of a job goes in the folder of aligned frames.
std::string alignedFramePath(const std::string& folder, int32_t k);

struct StackOptions {
    bool stack = false;
    bool selfTest = false;
    std::vector<std::string> inputs;
    std::string inputListPath;
    std::string outputPath;
    std::string progressFilePath;
    std::string mode = "pyramid";
    bool align = true;
    bool breathing = true;
    bool crop = true;
    int32_t smooth = 12;
    // Not on the engine's command line: set for the results whose bits are ours. The verified alignment (for the
    // focus modes; the statistic modes' precise one refuses a transform worse than the identity), the exposure and
    // colour of every frame matched to the stack's, and the reference frame (-1: chosen as the alignment does).
    bool verifyAlignment = false;
    bool matchExposure = false;
    int32_t reference = -1;
    // Frames the alignment finds do not belong are left out: the job runs again without them.
    bool leaveOutStrays = false;
    // The most pixels a frame may have; larger frames are refused before they are decoded.
    uint64_t maxFramePixels = kDefaultMaxFramePixels;
    JobOutputs outputs;
};

// The mode of a job whose bits are ours when none is asked for.
inline constexpr const char* kOwnDefaultMode = "selective";

// A job whose bits are ours, as the command for people and the application run it: every mode aligned with the
// second look, exposure matched, frames that do not belong left out, and every output written as its name asks,
// upright, with all the first frame's metadata and software as its Software tag; an existing file is kept.
StackOptions ownResultJob(const std::string& software);

// The paths of the list file (as readPathList reads them), appended to paths; an unopenable file gives none.
ListOutcome readInputList(const std::string& path, std::vector<std::string>& paths);
// The same, the paths alone (as far as they were read).
std::vector<std::string> readInputList(const std::string& path);

// Exact name match of the modes; false for anything else.
bool parseFusionMode(const std::string& name, FusionMode& mode);

// Whether path names the engine's own standard output or standard error (through any name or link, or the same
// open file), where an image would break the line protocol.
bool isOwnOutputStream(const std::string& path);

// Appends the input list, then checks count, output path (given, and not the engine's own output streams) and
// mode in that order: the first that fails is the problem (an INVALID_ARGS one); none, with mode set.
std::optional<Problem> checkStackRequest(StackOptions& options, FusionMode& mode);

// The same, writing the problem's error line to err and returning 2; 0 when the request is valid.
int validateStackRequest(StackOptions& options, FusionMode& mode, std::ostream& err);

}  // namespace tv
