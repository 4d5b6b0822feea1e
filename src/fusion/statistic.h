// Per-sample mean, maximum or minimum of the frames: one running buffer at the output size, to which frames are
// added band by band of rows, several frames in one pass.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fusion/placed_frame.h"
#include "imageio/image.h"

namespace tv {

enum class Statistic { Mean, Max, Min };

// Bytes of rows each thread reads and adds at a time: small enough to stay in the processor's cache between the
// read and the addition.
constexpr uint64_t kRowBandBytes = 524288;

class StatisticAccumulator {
public:
    StatisticAccumulator(int32_t width, int32_t height, Statistic statistic);
    StatisticAccumulator(const StatisticAccumulator&) = delete;
    StatisticAccumulator& operator=(const StatisticAccumulator&) = delete;
    StatisticAccumulator(StatisticAccumulator&&) = default;

    // Adds frames of width x height whose rows the readers give, in one pass over the accumulator's rows: each
    // thread reads a band of rows of every frame (about bandBytes in all) into a buffer of its own and adds them
    // at once, so that no frame is held whole and the accumulator's rows are fetched once for all of them. The
    // order in which frames come changes nothing. False with problem set when a read failed (the accumulator is
    // then not to be used further).
    bool add(const std::vector<PlacedRows>& frames, Problem& problem, uint64_t bandBytes = kRowBandBytes);
    // The result (width x height): the mean rounded half up, the maximum or the minimum of every sample; zeros
    // when no frame came. Call once.
    Image16 finalize();

private:
    // Mean: moves the sums to 64 bits before adding frames that could overflow the 32-bit ones.
    void widenSumsWhenDue(int32_t adding);
    // Adds rows [y0, y1) of a frame, given from its row y0 on; the first frame's rows are copied (the sums and
    // the extreme start uncleared).
    void addRows(const uint16_t* rows, int32_t y0, int32_t y1, bool first);

    int32_t width_, height_;
    Statistic statistic_;
    int32_t framesAdded_ = 0;
    // Mean: 32-bit sums while they cannot overflow (65537 frames of 65535), then 64-bit ones.
    std::vector<uint32_t, DefaultInitAllocator<uint32_t>> narrowSums_;
    std::vector<uint64_t> sums_;
    // Max and min: the extreme so far.
    Image16 extreme_;
};

}  // namespace tv
