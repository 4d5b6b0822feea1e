// The fusion modes, in one table that every part reads: the engine's and the command for people's parsers, the
// help and the usage line, the manual pages' test, the job's choice of alignment and the accumulator's of how it
// takes its frames.
#pragma once

#include <string>
#include <vector>

namespace tv {

enum class FusionMode { Pyramid, DepthMap, Weighted, Mean, Max, Min, Median, Selective };

// Focus modes take each region from the frames sharpest there; statistic modes combine frames sample by sample.
enum class ModeFamily { Focus, Statistic };

// How the engine aligns the frames of a mode (with alignment on).
enum class ModeAlignment {
    Neighbours,  // each frame against the one before, chained to the middle one
    Reference,   // every frame directly against the middle one, refined at full resolution
    Verified,    // the neighbours' chain checked against the reference and repaired, blurred frames placed
};

struct ModeInfo {
    FusionMode mode;
    const char* name;
    ModeFamily family;
    bool engines;  // one of the engine's own modes, named in its usage line; the others are ours
    ModeAlignment alignment;
    // The accumulator reads every frame band by band and never whole: frames may then come straight from their
    // files, several at a time.
    bool takesBands;
    // The bytes a job of the mode works with for each pixel of a frame, at its peak (as measured at 24 MP with
    // alignment on, a tenth added): what a frame's size is held against the memory there is by.
    uint32_t bytesPerPixel;
    const char* summary;  // what it gives and what it costs, for the help
};

// Every mode, in the order the engine's usage line names them (ours last).
const std::vector<ModeInfo>& fusionModes();

// The mode of that exact name; null for any other.
const ModeInfo* findMode(const std::string& name);
const ModeInfo& modeInfo(FusionMode mode);

inline bool isStatisticMode(FusionMode mode) { return modeInfo(mode).family == ModeFamily::Statistic; }
inline bool takesBands(FusionMode mode) { return modeInfo(mode).takesBands; }

// The names of the modes (of one family, or all), focus modes first, each in table order, joined by separator
// and, before the last, lastSeparator.
std::string modeNames(const char* separator, const char* lastSeparator, const ModeFamily* family = nullptr);

}  // namespace tv
