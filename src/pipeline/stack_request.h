// A stacking request: the options a job runs with, the input list file, and the validation that turns the
// options into a job or one INVALID_ARGS line.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "fusion/accumulator.h"

namespace tv {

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
    // colour of every frame matched to the reference's, and the reference frame (-1: chosen as the alignment does).
    bool verifyAlignment = false;
    bool matchExposure = false;
    int32_t reference = -1;
    // Frames the alignment finds do not belong are left out: the job runs again without them.
    bool leaveOutStrays = false;
};

// One path per line: byte order marks, leading blanks/tabs and trailing blanks/tabs/CR are stripped,
// blank lines skipped. An unopenable file gives an empty list.
std::vector<std::string> readInputList(const std::string& path);

// Exact name match of the seven modes; false for anything else.
bool parseFusionMode(const std::string& name, FusionMode& mode);

// Whether path names the engine's own standard output or standard error (through any name or link, or the same
// open file), where an image would break the line protocol.
bool isOwnOutputStream(const std::string& path);

// Appends the input list, then checks count, output path (given, and not the engine's own output streams) and
// mode in that order. On failure writes
// the INVALID_ARGS line to err and returns 2; returns 0 with mode set otherwise.
int validateStackRequest(StackOptions& options, FusionMode& mode, std::ostream& err);

}  // namespace tv
