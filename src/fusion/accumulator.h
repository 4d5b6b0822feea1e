// The fusion mode of a job and its accumulator: exactly one of the four accumulator kinds, which share one
// life cycle (construction at the output size allocates everything, accumulate once per frame in input order,
// finalize once) and one pair of signatures.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "fusion/depth_map.h"
#include "fusion/pyramid.h"
#include "fusion/statistic.h"
#include "fusion/weighted.h"
#include "imageio/image.h"

namespace tv {

enum class FusionMode { Pyramid, DepthMap, Weighted, Mean, Max, Min, Median };

// True for mean, max, min and median, which combine frames sample by sample.
bool isStatisticMode(FusionMode mode);

// True for mean, max and min, whose accumulator also takes a frame band of rows by band (accumulateRows).
bool takesRowBands(FusionMode mode);

struct AccumulatorSettings {
    int32_t smoothing = 12;      // focus modes
    int32_t expectedFrames = 0;  // median: frame count known in advance (0: unknown)
    std::string spoolDirectory;  // median: where a spool file goes first
    uint64_t memoryBudget = 0;   // median: bytes of frames kept in memory before spooling
    uint64_t bandBudget = 0;     // median: bytes of one read-back band
};

class FusionAccumulator {
public:
    // Allocates the accumulator of mode at width x height. A median spool that had to open at once and could
    // not sets errorMessage.
    FusionAccumulator(FusionMode mode, int32_t width, int32_t height, const AccumulatorSettings& settings);
    FusionAccumulator(const FusionAccumulator&) = delete;
    FusionAccumulator& operator=(const FusionAccumulator&) = delete;

    // frameIndex: the frame's position in the input list; frame at least width x height. False only when a
    // median spool write failed (errorMessage says why).
    bool accumulate(int32_t frameIndex, const Image16& frame);
    // Where takesRowBands(mode): frames of exactly width x height read band by band, all in one pass, with the
    // same result as accumulate for each. False with message set when a read failed.
    bool accumulateRows(const std::vector<FrameRowReader>& frames, std::string& message);
    // The result, width x height. Call once; afterwards errorMessage tells whether a median read-back failed.
    Image16 finalize();
    // Empty unless a median spool failed.
    const std::string& errorMessage() const;
    // True once a median spool file was opened.
    bool isSpooled() const;

private:
    std::variant<StatisticAccumulator, PyramidAccumulator, DepthMapAccumulator, WeightedAccumulator> kind_;
};

}  // namespace tv
