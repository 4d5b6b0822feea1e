// Per-sample statistic fusion (mean, max, min, median). The median keeps frames in memory within a budget
// and otherwise streams them into a spool file that it reads back in bands of rows at the end.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "fusion/median_kernels.h"
#include "imageio/image.h"

namespace tv {

enum StatisticMode : int32_t { kStatMean = 0, kStatMax = 1, kStatMin = 2, kStatMedian = 3 };

// Reads rows [y0, y1) of a frame into rows, (y1 - y0) x width x 3 samples; false with message set on failure.
// Called from several threads at once, for disjoint row ranges.
using FrameRowReader = std::function<bool(int32_t y0, int32_t y1, uint16_t* rows, std::string& message)>;

// Bytes of rows each thread reads and adds at a time when a frame comes band by band: small enough to stay in
// the processor's cache between the read and the addition.
constexpr uint64_t kRowBandBytes = 524288;

struct MedianSpool {
    std::string path;  // empty when there is no spool file
    FILE* stream = nullptr;
    bool opened = false;  // set once the file was created; never cleared
    int cancelSlot = -1;  // registration for removal on cancellation
};

class StatisticAccumulator {
public:
    // For median, opens the spool at once when expectedFrames * frameBytes exceeds memoryBudget; a failure
    // there sets errorMessage.
    StatisticAccumulator(int32_t width, int32_t height, int32_t mode, int32_t expectedFrames,
                         std::string spoolDirectory, uint64_t memoryBudget, uint64_t bandBudget);
    ~StatisticAccumulator();
    StatisticAccumulator(const StatisticAccumulator&) = delete;
    StatisticAccumulator& operator=(const StatisticAccumulator&) = delete;

    // Adds a frame at least width x height (the index is not used). False when an error was set before or is
    // set now.
    bool accumulate(int32_t frameIndex, const Image16& frame);
    // Mean, max and min only: adds frames of exactly width x height whose rows the readers give, in one pass over
    // the accumulator's rows: each thread reads a band of rows of every frame (about bandBytes in all) into a
    // buffer of its own and adds them at once, so that no frame is ever held whole and the accumulator's rows
    // are fetched once for all of them; the same result as accumulate for each frame. False with message set
    // when a read failed (the accumulator is then not to be used further), false for median or when an error
    // was set before.
    bool accumulateRows(const std::vector<FrameRowReader>& frames, std::string& message,
                        uint64_t bandBytes = kRowBandBytes);
    // The result (width x height); zeros when an error is set or no frame came. Call once.
    Image16 finalize();
    const std::string& errorMessage() const { return errorMessage_; }
    bool isSpooled() const { return spool_.opened; }
    const std::string& spoolPath() const { return spool_.path; }

private:
    bool fail(const char* message);
    // Mean: moves the sums to 64 bits before adding frames that could overflow the 32-bit ones.
    void widenSumsWhenDue(int32_t adding);
    // Mean, max, min: adds rows [y0, y1) of a frame, given from its row y0 on, frameRow samples apart; the first
    // frame's rows are copied (the sums and the extreme start uncleared).
    void addRows(const uint16_t* rows, size_t frameRow, int32_t y0, int32_t y1, bool first);
    bool openSpool();
    bool writeToSpool(const Image16& frame);
    void closeSpool();
    Image16 finalizeSpooled();

    int32_t width_, height_, mode_;
    int32_t framesAccumulated_ = 0;
    // Mean: 32-bit sums while they cannot overflow (65537 frames of 65535), then 64-bit ones.
    std::vector<uint32_t, DefaultInitAllocator<uint32_t>> narrowSums_;
    std::vector<uint64_t> sums_;
    Image16 extreme_;
    std::vector<Image16> storedFrames_;
    std::string spoolDirectory_;
    MedianSpool spool_;
    uint64_t frameBytes_ = 0;
    uint64_t memoryBudget_, bandBudget_;
    std::string errorMessage_;
};

}  // namespace tv
