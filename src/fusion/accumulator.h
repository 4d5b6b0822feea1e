// The fusion mode of a job and its accumulator: exactly one of the six accumulator kinds, which share one life
// cycle (construction at the output size allocates everything, frames added in input order, finalize once) and
// take frames one way: placed on the output grid, in bands of rows or whole.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "base/fusion_modes.h"
#include "base/problem.h"
#include "fusion/depth_map.h"
#include "fusion/median.h"
#include "fusion/placed_frame.h"
#include "fusion/pyramid.h"
#include "fusion/selective.h"
#include "fusion/statistic.h"
#include "fusion/weighted.h"
#include "imageio/image.h"

namespace tv {

struct AccumulatorSettings {
    int32_t smoothing = 12;  // focus modes
    MedianSettings median;   // median
    NoiseModel noise;        // selective: the stack's noise, when it was measured before fusion
};

// How adding frames ended: added, or a frame's rows could not be read (the reader's problem), or the median could
// not write its spool (problem()).
enum class AddOutcome { Added, ReadFailed, SpoolFailed };

class FusionAccumulator {
public:
    // Allocates the accumulator of mode at width x height (its kind as the mode's row of the table says). A median
    // spool that had to open at once and could not sets problem().
    FusionAccumulator(FusionMode mode, int32_t width, int32_t height, const AccumulatorSettings& settings);
    FusionAccumulator(const FusionAccumulator&) = delete;
    FusionAccumulator& operator=(const FusionAccumulator&) = delete;

    // Adds frames of width x height, in input order; each is used up.
    AddOutcome add(std::vector<PlacedFrame>& frames, Problem& problem);
    // The result, width x height. Call once; afterwards problem() tells whether a median read-back failed.
    Image16 finalize();
    // Empty unless the median's spool failed.
    const std::optional<Problem>& problem() const;
    // True once a median spool file was opened.
    bool isSpooled() const;

private:
    std::variant<StatisticAccumulator, MedianAccumulator, PyramidAccumulator, DepthMapAccumulator, WeightedAccumulator,
                 SelectiveAccumulator>
        kind_;
};

}  // namespace tv
