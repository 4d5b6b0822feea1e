// Command line of the engine: parsing into StackOptions, the input list file, validation of a
// stack request, the usage text and dispatch to the self-test or a stacking job.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace tv {

enum class FusionMode { Pyramid, DepthMap, Weighted, Mean, Max, Min, Median };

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
};

// Walks the arguments after the program name. Options match whole arguments only; a value option
// takes the next argument whatever it is; unknown arguments are skipped. Never fails.
StackOptions parseArguments(const std::vector<std::string>& args);

// "0" and "false" give false, anything else true.
bool parseSwitch(const std::string& value);

// Base-10 like strtol (leading blanks, one sign, trailing junk ignored), clamped to 1..64;
// 16 when the text holds no number or it does not fit in 32 bits.
int32_t parseSmooth(const std::string& value);

// One path per line: byte order marks, leading blanks/tabs and trailing blanks/tabs/CR are stripped,
// blank lines skipped. An unopenable file gives an empty list.
std::vector<std::string> readInputList(const std::string& path);

// Exact name match of the seven modes; false for anything else.
bool parseFusionMode(const std::string& name, FusionMode& mode);

// Appends the input list, then checks count, output path and mode in that order. On failure writes
// the INVALID_ARGS line to err and returns 2; returns 0 with mode set otherwise.
int validateStackRequest(StackOptions& options, FusionMode& mode, std::ostream& err);

void printUsage(std::ostream& out);

// The whole program: argument vector (program name first) to exit code.
int runCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tv
