/*
 * Frames are kept between the two passes under one mutex, which offer, take and holdsInMemory each
 * hold for their whole run; spool is entered only from offer and relies on that lock. A frame
 * offered goes to memory while the budget lasts and to the end of the spool file after that. take
 * looks in the same order, gives memory back to the budget, and never reuses spool space.
 */
#include "pipeline/kept_frames.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "base/file_helpers.h"

namespace tv {

KeptFrames::KeptFrames(std::string spoolDirectory, uint64_t memoryBudget, double spoolBytesPerSecond)
    : directory_(std::move(spoolDirectory)), memoryBudget_(memoryBudget), spoolBytesPerSecond_(spoolBytesPerSecond) {}

KeptFrames::~KeptFrames() = default;

// A spooled frame is only copied to disk, so its samples stay with the caller; one kept in memory
// is moved out of frame.
void KeptFrames::offer(int32_t k, Image16& frame, double decodeSeconds) {
    const uint64_t bytes = uint64_t(frame.samples.size()) * sizeof(uint16_t);
    if (bytes == 0) return;
    std::lock_guard<std::mutex> hold(lock_);
    fastestSecondsPerByte_ = std::min(fastestSecondsPerByte_, decodeSeconds / double(bytes));
    // At 500e6 bytes a second the break-even is 2 ns a byte: a 60 MB frame is kept only when the
    // fastest rate seen would need more than 0.12 s for it.
    if (fastestSecondsPerByte_ * spoolBytesPerSecond_ <= 1.0) return;
    if (memoryUsed_ + bytes <= memoryBudget_) {
        memoryUsed_ += bytes;
        inMemory_[k] = std::move(frame);
        return;
    }
    spool(k, frame);
}

bool KeptFrames::spool(int32_t k, const Image16& frame) {
    // The first failure stops all further spooling, but frames already in spooled_ can still be
    // taken.
    if (spoolFailed_) return false;
    if (!spool_.exists() && !spool_.createSpool(directory_, "tamrivolen_frames", true)) {
        spoolFailed_ = true;
        return false;
    }
    const int fd = spool_.descriptor();
    const size_t bytes = frame.samples.size() * sizeof(uint16_t);
    if (!spoolHasRoom(fd, bytes)) {
        spoolFailed_ = true;
        return false;
    }
    if (::lseek(fd, off_t(spoolEnd_), SEEK_SET) < 0 || !writeFully(fd, frame.samples.data(), bytes)) {
        spoolFailed_ = true;  // a full disk: the frames not kept are decoded again
        return false;
    }
    spooled_[k] = {frame.width, frame.height, spoolEnd_};
    spoolEnd_ += bytes;
    return true;
}

bool KeptFrames::holdsInMemory(int32_t k) {
    std::lock_guard<std::mutex> hold(lock_);
    return inMemory_.count(k) != 0;
}

bool KeptFrames::take(int32_t k, Image16& frame) {
    std::lock_guard<std::mutex> hold(lock_);
    if (const auto at = inMemory_.find(k); at != inMemory_.end()) {
        memoryUsed_ -= uint64_t(at->second.samples.size()) * sizeof(uint16_t);
        frame = std::move(at->second);
        inMemory_.erase(at);
        return true;
    }
    const auto at = spooled_.find(k);
    if (at == spooled_.end()) return false;
    const Spooled s = at->second;
    // Forgotten before the read, so a frame whose read fails is not offered a second time.
    spooled_.erase(at);
    frame.width = s.width, frame.height = s.height;
    // Sized from three samples a pixel, which must match the sample count that spool wrote.
    frame.samples.resize(size_t(s.width) * size_t(s.height) * 3);
    return readFullyAt(spool_.descriptor(), s.offset, frame.samples.data(), frame.samples.size() * sizeof(uint16_t));
}

}  // namespace tv
