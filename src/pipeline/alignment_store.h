// What the verified alignment keeps of every frame from its pass over the files for a second look at the whole
// stack: the working image (in 16-bit samples) and the colour thumbnail. Held in memory while the whole stack's
// fit a budget, else in one exclusive temporary spool file, removed when the store goes and on cancellation. A frame that cannot be
// kept (a full disk) is reported by put, and the caller aligns without a second look.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "align/exposure.h"
#include "base/temporary_file.h"
#include "imageio/image.h"

namespace tv {

class AlignmentStore {
public:
    // For frames frames of working images of width x height; spoolDirectory is where a spool goes first (the
    // system's temporary directory after it).
    AlignmentStore(int32_t frames, int32_t width, int32_t height, std::string spoolDirectory, uint64_t memoryBudget);
    AlignmentStore(const AlignmentStore&) = delete;
    AlignmentStore& operator=(const AlignmentStore&) = delete;

    // Keeps frame k's working image and thumbnail; false when they could not be kept.
    bool put(int32_t k, const GrayImage& work, const ColourThumbnail& thumbnail);
    // Frame k's working image (or thumbnail) as it was put; false when it cannot be read back.
    bool work(int32_t k, GrayImage& work) const;
    const ColourThumbnail& thumbnail(int32_t k) const { return thumbnails_[size_t(k)]; }

private:
    int32_t width_, height_;
    std::string directory_;
    bool inMemory_;
    std::vector<SampleBuffer> works_;
    std::vector<ColourThumbnail> thumbnails_;
    TemporaryFile spool_;
    bool spoolFailed_ = false;
};

}  // namespace tv
