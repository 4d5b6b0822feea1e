// The accumulator kinds in one variant: the mode picks the alternative once, every call is one visit. The sums
// read frames band by band; every other kind takes each frame whole.
#include "fusion/accumulator.h"

#include <type_traits>

namespace tv {
namespace {

using Kind = std::variant<StatisticAccumulator, MedianAccumulator, PyramidAccumulator, DepthMapAccumulator,
                          WeightedAccumulator, SelectiveAccumulator>;

// Median leaves the switch and is built by the return after it, so the function returns a kind on
// every path, even for a mode value that matches no case.
Kind makeKind(FusionMode mode, int32_t w, int32_t h, const AccumulatorSettings& s) {
    switch (mode) {
        case FusionMode::Pyramid:
            return Kind(std::in_place_type<PyramidAccumulator>, w, h, s.smoothing);
        case FusionMode::DepthMap:
            return Kind(std::in_place_type<DepthMapAccumulator>, w, h, s.smoothing);
        case FusionMode::Weighted:
            return Kind(std::in_place_type<WeightedAccumulator>, w, h, s.smoothing);
        case FusionMode::Selective:
            return Kind(std::in_place_type<SelectiveAccumulator>, w, h, s.smoothing, s.noise);
        case FusionMode::Mean:
            return Kind(std::in_place_type<StatisticAccumulator>, w, h, Statistic::Mean);
        case FusionMode::Max:
            return Kind(std::in_place_type<StatisticAccumulator>, w, h, Statistic::Max);
        case FusionMode::Min:
            return Kind(std::in_place_type<StatisticAccumulator>, w, h, Statistic::Min);
        case FusionMode::Median:
            break;
    }
    return Kind(std::in_place_type<MedianAccumulator>, w, h, s.median);
}

// Has static storage because problem() returns a reference: the kinds that keep no problem need an
// empty optional that outlives the call.
const std::optional<Problem> kNoProblem;

}  // namespace

FusionAccumulator::FusionAccumulator(FusionMode mode, int32_t width, int32_t height,
                                     const AccumulatorSettings& settings)
    : kind_(makeKind(mode, width, height, settings)) {}

// Stops at the first failure, and frames of the list accumulated before it are not taken back out.
// On SpoolFailed nothing here writes the median's reason into problem; the member problem() passes
// on what the median reports.
AddOutcome FusionAccumulator::add(std::vector<PlacedFrame>& frames, Problem& problem) {
    if (auto* sums = std::get_if<StatisticAccumulator>(&kind_)) {
        std::vector<PlacedRows> rows;
        // The sums get the row sources of all the frames in one call, so no whole image is formed
        // here for them.
        for (const PlacedFrame& frame : frames) rows.push_back(frame.rows);
        return sums->add(rows, problem) ? AddOutcome::Added : AddOutcome::ReadFailed;
    }
    for (PlacedFrame& frame : frames) {
        // Declared inside the loop, so this function holds one whole frame at a time, however long
        // the list is.
        Image16 whole;
        if (!frame.whole(whole, problem)) return AddOutcome::ReadFailed;
        // Only the median can fail to take a frame (its spool); the sums took theirs band by band above.
        const bool added = std::visit(
            [&](auto& kind) {
                using K = std::decay_t<decltype(kind)>;
                // The visitor is instantiated for every alternative, so the calls are chosen at
                // compile time. StatisticAccumulator matches neither branch and only has to
                // compile: it has already returned above.
                if constexpr (std::is_same_v<K, MedianAccumulator>) {
                    // The image is moved in, as this loop has no further use for it; the other
                    // kinds are passed it as an lvalue along with the frame's index.
                    return kind.add(std::move(whole));
                } else if constexpr (!std::is_same_v<K, StatisticAccumulator>) {
                    kind.accumulate(frame.index, whole);
                }
                return true;
            },
            kind_);
        if (!added) return AddOutcome::SpoolFailed;
    }
    return AddOutcome::Added;
}

Image16 FusionAccumulator::finalize() {
    // std::visit needs one return type across the alternatives, so a new kind's finalize() must
    // return the same type as the others.
    return std::visit([](auto& a) { return a.finalize(); }, kind_);
}

const std::optional<Problem>& FusionAccumulator::problem() const {
    const auto* median = std::get_if<MedianAccumulator>(&kind_);
    return median ? median->problem() : kNoProblem;
}

bool FusionAccumulator::isSpooled() const {
    const auto* median = std::get_if<MedianAccumulator>(&kind_);
    return median && median->isSpooled();
}

}  // namespace tv
