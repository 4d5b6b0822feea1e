// Per-sample statistic fusion (mean, max, min, median). The median keeps frames in memory within a budget
// and otherwise streams them into a spool file that it reads back in bands of rows at the end.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fusion/median_kernels.h"
#include "imageio/image.h"

namespace tv {

enum StatisticMode : int32_t { kStatMean = 0, kStatMax = 1, kStatMin = 2, kStatMedian = 3 };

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
    // The result (width x height); zeros when an error is set or no frame came. Call once.
    Image16 finalize();
    const std::string& errorMessage() const { return errorMessage_; }
    bool isSpooled() const { return spool_.opened; }
    const std::string& spoolPath() const { return spool_.path; }

private:
    bool fail(const char* message);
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
