/*
 * Reads a row range in parallel blocks and wraps an in-memory image as a placed frame, whose
 * functions refer to the caller's image, so that image must outlive them.
 */
#include "fusion/placed_frame.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "base/parallel_rows.h"

namespace tv {

bool readRowsInParallel(const PlacedRows& source, int32_t y0, int32_t y1, size_t rowSamples, uint16_t* rows,
                        Problem& problem) {
    std::atomic<bool> failed{false};
    std::mutex failureLock;
    Problem failure;
    ParallelRows(y1 - y0, [&](int32_t i0, int32_t i1) {
        Problem why;
        // Row indices here start at 0, so y0 is added for the source but not for the destination.
        // A block starting after a failure is skipped.
        if (failed.load(std::memory_order_relaxed) || source(y0 + i0, y0 + i1, rows + size_t(i0) * rowSamples, why))
            return;
        const std::lock_guard<std::mutex> hold(failureLock);
        if (!failed.exchange(true)) failure = why;
    });
    if (failed) problem = failure;
    return !failed;
}

PlacedFrame placedImage(Image16& image, int32_t index) {
    PlacedFrame frame;
    frame.index = index;
    frame.width = image.width;
    frame.height = image.height;
    const size_t rowSamples = size_t(image.width) * 3;
    frame.rows = [&image, rowSamples](int32_t y0, int32_t y1, uint16_t* rows, Problem&) {
        std::memcpy(rows, image.samples.data() + size_t(y0) * rowSamples, size_t(y1 - y0) * rowSamples * 2);
        return true;
    };
    // Moving the image out empties the storage that the rows function copies from.
    frame.whole = [&image](Image16& whole, Problem&) {
        whole = std::move(image);
        return true;
    };
    return frame;
}

}  // namespace tv
