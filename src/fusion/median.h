// The per-sample median of every frame, which needs all frames' values of a sample at once: the frames are kept in
// memory while they fit a budget, and otherwise streamed into a spool file that is read back band by band of rows
// at the end. Every failure leaves a problem for the job to report.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/problem.h"
#include "base/temporary_file.h"
#include "imageio/image.h"

namespace tv {

struct MedianSettings {
    // The frames are known to pass the memory budget: the spool opens at construction. Otherwise the frames are
    // kept in memory until one more would pass the budget, and then all of them go to the spool.
    bool spoolAtOnce = false;
    std::string spoolDirectory;  // where the spool goes first (the system's temporary directory after it)
    uint64_t memoryBudget = 0;   // bytes of frames kept in memory
    uint64_t bandBudget = 0;     // bytes of all frames' rows read back from the spool at a time (at most 4 MiB)
};

class MedianAccumulator {
public:
    // A spool that had to open at once and could not sets the problem.
    MedianAccumulator(int32_t width, int32_t height, MedianSettings settings);
    MedianAccumulator(const MedianAccumulator&) = delete;
    MedianAccumulator& operator=(const MedianAccumulator&) = delete;
    MedianAccumulator(MedianAccumulator&&) = default;

    // Adds a frame at least width x height (its top left part): kept, taken over when it is exactly that size, or
    // written to the spool. False when an error was set before or is set now.
    bool add(Image16 frame);
    // The median of every sample (width x height); zeros when an error is set or no frame came. Call once;
    // afterwards problem tells whether reading the spool back failed.
    Image16 finalize();
    // What failed, if anything did: the spool could not be created, written, flushed or read back.
    const std::optional<Problem>& problem() const { return problem_; }
    // True once the spool was opened, and from then on.
    bool isSpooled() const { return spooled_; }
    const std::string& spoolPath() const { return spool_.path(); }

private:
    bool fail(Reason reason);
    bool openSpool();
    bool writeToSpool(const Image16& frame);
    Image16 finalizeSpooled();

    int32_t width_, height_;
    int32_t framesAdded_ = 0;
    uint64_t frameBytes_;
    MedianSettings settings_;
    std::vector<Image16> storedFrames_;
    TemporaryFile spool_;
    FILE* stream_ = nullptr;  // the spool while it is written (owned by spool_)
    bool spooled_ = false;
    std::optional<Problem> problem_;
};

}  // namespace tv
