// The accumulator kinds in one variant: the mode picks the alternative once, every call is one visit.
#include "fusion/accumulator.h"

namespace tv {
namespace {

using Kind = std::variant<StatisticAccumulator, PyramidAccumulator, DepthMapAccumulator, WeightedAccumulator>;

// Each branch constructs its accumulator in place inside the variant, so no finished accumulator
// is moved into it. The statistic modes share one type and differ only in the statMode passed to
// it.
Kind makeKind(FusionMode mode, int32_t w, int32_t h, const AccumulatorSettings& s) {
    auto statistic = [&](int32_t statMode, int32_t expected, const std::string& dir) {
        return Kind(std::in_place_type<StatisticAccumulator>, w, h, statMode, expected, dir, s.memoryBudget,
                    s.bandBudget);
    };
    switch (mode) {
        case FusionMode::Pyramid:
            return Kind(std::in_place_type<PyramidAccumulator>, w, h, s.smoothing);
        case FusionMode::DepthMap:
            return Kind(std::in_place_type<DepthMapAccumulator>, w, h, s.smoothing);
        case FusionMode::Weighted:
            return Kind(std::in_place_type<WeightedAccumulator>, w, h, s.smoothing);
        case FusionMode::Mean:
            return statistic(kStatMean, 0, std::string());
        case FusionMode::Max:
            return statistic(kStatMax, 0, std::string());
        case FusionMode::Min:
            return statistic(kStatMin, 0, std::string());
        // Median leaves the switch for the final return, the only call that passes on
        // expectedFrames and spoolDirectory. A mode value outside the enumerators ends there too,
        // so every path returns a Kind.
        case FusionMode::Median:
            break;
    }
    return statistic(kStatMedian, s.expectedFrames, s.spoolDirectory);
}

// errorMessage returns a reference, so kinds without a message need a string that outlives the
// call; a temporary would dangle.
const std::string kNoError;

}  // namespace

bool isStatisticMode(FusionMode mode) {
    return mode == FusionMode::Mean || mode == FusionMode::Max || mode == FusionMode::Min || mode == FusionMode::Median;
}

// Narrower than isStatisticMode: Median is a statistic mode but gives false here.
bool takesRowBands(FusionMode mode) {
    return mode == FusionMode::Mean || mode == FusionMode::Max || mode == FusionMode::Min;
}

FusionAccumulator::FusionAccumulator(FusionMode mode, int32_t width, int32_t height,
                                     const AccumulatorSettings& settings)
    : kind_(makeKind(mode, width, height, settings)) {}

bool FusionAccumulator::accumulate(int32_t frameIndex, const Image16& frame) {
    return std::visit([&](auto& a) { return a.accumulate(frameIndex, frame); }, kind_);
}

// For a pyramid, depth map or weighted kind std::get throws std::bad_variant_access. A median
// passes it, being a StatisticAccumulator too, so the throw is no substitute for asking
// takesRowBands first.
bool FusionAccumulator::accumulateRows(const std::vector<FrameRowReader>& frames, std::string& message) {
    return std::get<StatisticAccumulator>(kind_).accumulateRows(frames, message);
}

Image16 FusionAccumulator::finalize() {
    return std::visit([](auto& a) { return a.finalize(); }, kind_);
}

const std::string& FusionAccumulator::errorMessage() const {
    const auto* statistic = std::get_if<StatisticAccumulator>(&kind_);
    return statistic ? statistic->errorMessage() : kNoError;
}

// get_if gives null for the other kinds instead of throwing, so this can be asked in any mode and
// is false for them.
bool FusionAccumulator::isSpooled() const {
    const auto* statistic = std::get_if<StatisticAccumulator>(&kind_);
    return statistic && statistic->isSpooled();
}

}  // namespace tv
