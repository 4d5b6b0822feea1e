// The median in memory and spooled. The spool file is created exclusively (never by truncating an existing
// name), registered for removal on cancellation, and deleted on every path.
#include "fusion/median.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/file_helpers.h"
#include "fusion/median_kernels.h"

namespace tv {

// Collects 16-bit three-channel frames and returns their median, sample by sample. add keeps
// frames in memory while they fit the budget; the first one that does not moves all of them to a
// spool file, and later frames are appended there. finalize takes the median from whichever store
// is in use and gives that store up, so it comes last and once. A failure is kept in problem_,
// after which add refuses frames and finalize returns a reset image.
MedianAccumulator::MedianAccumulator(int32_t width, int32_t height, MedianSettings settings)
    : width_(width),
      height_(height),
      frameBytes_(uint64_t(std::max(width, 0)) * uint64_t(std::max(height, 0)) * 6),
      settings_(std::move(settings)) {
    if (settings_.spoolAtOnce) openSpool();
}

bool MedianAccumulator::fail(Reason reason) {
    // The folder the spool is in, or was to go in.
    const std::string folder =
        spool_.exists() ? std::filesystem::path(spool_.path()).parent_path().string() : settings_.spoolDirectory;
    problem_ = problemAt(reason, folder, systemText(errno));
    // Removal comes after the error text is built, because it may itself change errno and the
    // spool's path.
    spool_.remove();
    return false;
}

bool MedianAccumulator::openSpool() {
    if (stream_) return true;
    if (spool_.createSpool(settings_.spoolDirectory, "tamrivolen_median_spool", true)) stream_ = spool_.stream("w+b");
    if (!stream_) return fail(Reason::SpoolNotCreated);
    // A stream's buffer may only be set before its first read or write.
    std::setvbuf(stream_, nullptr, _IOFBF, 1 << 20);
    spooled_ = true;
    return true;
}

bool MedianAccumulator::writeToSpool(const Image16& frame) {
    if (!stream_) return fail(Reason::SpoolNotWritable);
    bool ok = true;
    const size_t rowSamples = size_t(width_) * 3;
    if (frame.width == width_) {
        // Frames lie back to back, frameBytes_ each, which finalizeSpooled uses to find them. A
        // frame must be at least width_ by height_; surplus rows are left out here, surplus
        // columns below.
        ok = std::fwrite(frame.samples.data(), 1, frameBytes_, stream_) == frameBytes_;
    } else {
        for (int32_t y = 0; y < height_ && ok; ++y)
            ok = std::fwrite(frame.samples.data() + size_t(y) * frame.width * 3, 2, rowSamples, stream_) == rowSamples;
    }
    if (!ok || std::ferror(stream_)) {
        // Cleared first, because fail removes the spool this stream came from.
        stream_ = nullptr;
        return fail(Reason::SpoolDiskFull);
    }
    return true;
}

bool MedianAccumulator::add(Image16 frame) {
    if (problem_) return false;
    if (spooled_) {
        if (!writeToSpool(frame)) return false;
    } else if ((storedFrames_.size() + 1) * frameBytes_ > settings_.memoryBudget) {
        // The new frame counts towards the budget: with 100 MB frames and 350 MB allowed, the
        // fourth causes the move to disk.
        if (!openSpool()) return false;
        for (const Image16& stored : storedFrames_)
            if (!writeToSpool(stored)) return false;
        std::vector<Image16>().swap(storedFrames_);
        if (!writeToSpool(frame)) return false;
    } else if (frame.width == width_ && frame.height == height_) {
        storedFrames_.push_back(std::move(frame));
    } else {
        const size_t rowSamples = size_t(width_) * 3;
        Image16 copy;
        copy.resizeForOverwrite(width_, height_);
        for (int32_t y = 0; y < height_; ++y)
            std::copy_n(frame.samples.data() + size_t(y) * frame.width * 3, rowSamples,
                        copy.samples.data() + size_t(y) * rowSamples);
        storedFrames_.push_back(std::move(copy));
    }
    // Reached only once the frame is stored whole, so finalize can rely on this many frames being
    // present.
    ++framesAdded_;
    return true;
}

Image16 MedianAccumulator::finalize() {
    Image16 result;
    const int32_t n = framesAdded_;
    if (problem_ || n < 1) {
        stream_ = nullptr;
        spool_.remove();
        result.reset(width_, height_);
        return result;
    }
    if (spooled_) return finalizeSpooled();
    result.resizeForOverwrite(width_, height_);  // every sample is written by the median
    std::vector<const uint16_t*> sources(n);
    for (int32_t k = 0; k < n; ++k) sources[k] = storedFrames_[k].samples.data();
    medianOfRows(sources.data(), n, height_, size_t(width_) * 3, result.samples.data());
    std::vector<Image16>().swap(storedFrames_);
    return result;
}

Image16 MedianAccumulator::finalizeSpooled() {
    Image16 result;
    result.reset(width_, height_);
    const int32_t n = framesAdded_;
    // Reading goes through the descriptor, past the stream's buffer, so anything still buffered
    // must be written out first.
    const bool flushed = stream_ && std::fflush(stream_) == 0 && !std::ferror(stream_);
    // The spool has no name (it was removed once open): it is read back through its own descriptor.
    const int fd = flushed ? ::fileno(stream_) : -1;
    stream_ = nullptr;
    if (!flushed) {
        fail(Reason::SpoolFlushFailed);
        return result;
    }
    if (fd < 0) {
        fail(Reason::SpoolNotReadable);
        return result;
    }
    // Read back band by band of all frames on every thread, each band at most the band budget.
    const uint64_t rowBytes = uint64_t(width_) * 6;
    std::vector<PlacedRows> frames;
    for (int32_t k = 0; k < n; ++k)
        frames.push_back([&, k](int32_t y0, int32_t y1, uint16_t* rows, Problem&) {
            // For 100 x 50 frames, frameBytes_ is 30000 and a row 600 bytes, so row 10 of frame 2
            // starts at 66000.
            const uint64_t offset = uint64_t(k) * frameBytes_ + uint64_t(y0) * rowBytes;
            // Every read names its own offset, so threads need no shared file position.
            return readFullyAt(fd, offset, rows, size_t(y1 - y0) * size_t(rowBytes));
        });
    Problem unused;
    if (!medianOfReadRows(frames, height_, size_t(width_) * 3, std::min(settings_.bandBudget, kMedianReadBandBytes),
                          result.samples.data(), unused))
        fail(Reason::SpoolReadError);
    spool_.remove();
    return result;
}

}  // namespace tv
