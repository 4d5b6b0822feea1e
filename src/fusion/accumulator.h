// The fusion mode of a job and its accumulator: exactly one of the five accumulator kinds, which share one life
// cycle (construction at the output size allocates everything, frames added in input order, finalize once) and
// take frames one way: placed on the output grid, in bands of rows or whole.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "fusion/depth_map.h"
#include "fusion/median.h"
#include "fusion/placed_frame.h"
#include "fusion/pyramid.h"
#include "fusion/selective.h"
#include "fusion/statistic.h"
#include "fusion/weighted.h"
#include "imageio/image.h"

namespace tv {

enum class FusionMode { Pyramid, DepthMap, Weighted, Mean, Max, Min, Median, Selective };

// True for mean, max, min and median, which combine frames sample by sample.
bool isStatisticMode(FusionMode mode);

// True for mean, max and min, whose accumulator reads every frame band by band and never whole: frames may then
// come straight from their files, and several at a time, in one pass over the accumulator's rows.
bool takesBands(FusionMode mode);

struct AccumulatorSettings {
    int32_t smoothing = 12;  // focus modes
    MedianSettings median;   // median
    NoiseModel noise;        // selective: the stack's noise, when it was measured before fusion
};

// How adding frames ended: added, or a frame's rows could not be read (the reader's message), or the median could
// not write its spool (errorMessage).
enum class AddOutcome { Added, ReadFailed, SpoolFailed };

class FusionAccumulator {
public:
    // Allocates the accumulator of mode at width x height. A median spool that had to open at once and could
    // not sets errorMessage.
    FusionAccumulator(FusionMode mode, int32_t width, int32_t height, const AccumulatorSettings& settings);
    FusionAccumulator(const FusionAccumulator&) = delete;
    FusionAccumulator& operator=(const FusionAccumulator&) = delete;

    // Adds frames of width x height, in input order; each is used up.
    AddOutcome add(std::vector<PlacedFrame>& frames, std::string& message);
    // The result, width x height. Call once; afterwards errorMessage tells whether a median read-back failed.
    Image16 finalize();
    // Empty unless the median's spool failed.
    const std::string& errorMessage() const;
    // True once a median spool file was opened.
    bool isSpooled() const;

private:
    std::variant<StatisticAccumulator, MedianAccumulator, PyramidAccumulator, DepthMapAccumulator, WeightedAccumulator,
                 SelectiveAccumulator>
        kind_;
};

}  // namespace tv
