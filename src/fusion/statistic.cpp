// Statistic accumulator and median spool. The spool file is created exclusively (never by truncating an
// existing name), registered for removal on cancellation, and deleted on every path.
#include "fusion/statistic.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>

#include "base/cancellation.h"
#include "base/file_helpers.h"
#include "base/parallel_rows.h"
#include "base/process_settings.h"
#include "fusion/median_kernels.h"

namespace tv {

// Allocates only what the chosen mode needs: 32-bit sums for the mean, one image for max or min,
// and nothing but the frame size for the median. A spool that can't be opened here leaves
// errorMessage_ set, so the object still exists but every later accumulate returns false and
// finalize gives zeros.
StatisticAccumulator::StatisticAccumulator(int32_t width, int32_t height, int32_t mode, int32_t expectedFrames,
                                           std::string spoolDirectory, uint64_t memoryBudget, uint64_t bandBudget)
    : width_(width),
      height_(height),
      mode_(mode),
      spoolDirectory_(std::move(spoolDirectory)),
      memoryBudget_(memoryBudget),
      bandBudget_(bandBudget) {
    // A negative width or height counts as 0, so the conversion to size_t can't turn it into a
    // huge allocation.
    const size_t samples = size_t(std::max(width, 0)) * size_t(std::max(height, 0)) * 3;
    // The first frame is copied into the sums or the extreme rather than combined with a starting value, so
    // neither is cleared first.
    if (mode == kStatMean) narrowSums_.resize(samples);
    if (mode == kStatMax || mode == kStatMin) extreme_.resizeForOverwrite(width, height);
    if (mode == kStatMedian) {
        frameBytes_ = uint64_t(samples) * 2;
        // Opening now saves holding frames that would have to be written out later anyway. For
        // 4000 x 3000, frameBytes_ is 72,000,000; 30 expected frames need 2,160,000,000 bytes, so
        // a budget of 2,000,000,000 spools from the first frame on.
        if (expectedFrames > 0 && uint64_t(expectedFrames) * frameBytes_ > memoryBudget_) openSpool();
    }
}

StatisticAccumulator::~StatisticAccumulator() { closeSpool(); }

// Returns false so that callers can write "return fail(...)". The message is sticky: no code
// clears it, and accumulate, accumulateRows and finalize test it first.
bool StatisticAccumulator::fail(const char* message) {
    errorMessage_ = message;
    return false;
}

// spool_ takes over path, slot and stream only once the stream exists; before that, a failure has
// to undo the creation by hand.
bool StatisticAccumulator::openSpool() {
    if (spool_.stream) return true;
    std::string path;
    int slot = -1;
    const int fd = createSpoolFile(spoolDirectory_, "tamrivolen_median_spool", false, path, &slot);
    if (fd >= 0) {
        // From here the stream owns the descriptor and fclose closes it. Only when fdopen fails is
        // fd still ours to close.
        spool_.stream = ::fdopen(fd, "wb");
        if (!spool_.stream) {
            ::close(fd);
            ::unlink(path.c_str());
            unregisterTemporaryFile(slot);
        }
    }
    if (!spool_.stream) {
        spool_.path.clear();
        return fail("无法创建中位数临时缓存文件，请检查磁盘写入权限或可用空间。");
    }
    // The buffer may only be set before the first read or write on the stream, so this stays
    // directly after opening.
    std::setvbuf(spool_.stream, nullptr, _IOFBF, 1 << 20);
    spool_.path = path;
    spool_.cancelSlot = slot;
    spool_.opened = true;
    return true;
}

// Can be called repeatedly: a null stream and an empty path skip their steps, so the destructor
// may follow any error path or finalize. The file is removed before its registration is dropped,
// so a cancellation in between still finds it registered. spool_.opened stays true.
void StatisticAccumulator::closeSpool() {
    if (spool_.stream) {
        std::fclose(spool_.stream);
        spool_.stream = nullptr;
    }
    if (!spool_.path.empty()) {
        ::unlink(spool_.path.c_str());
        spool_.path.clear();
    }
    unregisterTemporaryFile(spool_.cancelSlot);
    spool_.cancelSlot = -1;
}

// Appends exactly frameBytes_ bytes, rows packed without gaps, because finalizeSpooled finds frame
// k by multiplication alone. A wider frame is therefore written row by row, cropped to width_;
// rows below height_ are left out in both branches.
bool StatisticAccumulator::writeToSpool(const Image16& frame) {
    if (!spool_.stream) return fail("中位数临时缓存文件未处于可写状态。");
    bool ok = true;
    const size_t rowSamples = size_t(width_) * 3;
    if (frame.width == width_) {
        ok = std::fwrite(frame.samples.data(), 1, frameBytes_, spool_.stream) == frameBytes_;
    } else {
        for (int32_t y = 0; y < height_ && ok; ++y)
            ok = std::fwrite(frame.samples.data() + size_t(y) * frame.width * 3, 2, rowSamples, spool_.stream) ==
                 rowSamples;
    }
    // Closing at once deletes the partial file and gives its disk space back. Writes are buffered,
    // so a full disk may show only at a later frame or at the flush in finalizeSpooled.
    if (!ok || std::ferror(spool_.stream)) {
        closeSpool();
        return fail("临时磁盘空间不足，无法写入大张数中位数缓存文件。");
    }
    return true;
}

// Must run before the rows are handed to threads, since it replaces the vector they add into. A
// non-empty sums_ is also the sign by which addRows and finalize choose the 64-bit sums. With
// 65,530 frames added, 7 more still fit (65,537), while 8 more cause the move.
void StatisticAccumulator::widenSumsWhenDue(int32_t adding) {
    constexpr int64_t kNarrowFrames = 65537;  // 65537 * 65535 < 2^32
    if (mode_ != kStatMean || !sums_.empty() || int64_t(framesAccumulated_) + adding <= kNarrowFrames) return;
    if (framesAccumulated_ == 0)
        sums_.resize(narrowSums_.size());  // nothing to carry over
    else
        sums_.assign(narrowSums_.begin(), narrowSums_.end());
    // Swapping with an empty vector frees the memory, which clear() would not do.
    decltype(narrowSums_)().swap(narrowSums_);
}

void StatisticAccumulator::addRows(const uint16_t* rows, size_t frameRow, int32_t y0, int32_t y1, bool first) {
    const size_t rowSamples = size_t(width_) * 3;
    // The source starts at row y0 of the frame, while the accumulator is indexed by the absolute
    // row y; hence f advances from rows but the offset is computed from y.
    auto eachRow = [&](auto&& body) {
        const uint16_t* f = rows;
        for (int32_t y = y0; y < y1; ++y, f += frameRow) body(size_t(y) * rowSamples, f);
    };
    switch (mode_) {
        case kStatMean: {
            // Generic over the pointer type, so one body serves both the 32-bit and the 64-bit
            // sums.
            auto add = [&](auto* sums) {
                eachRow([&](size_t at, const uint16_t* f) {
                    auto* s = sums + at;
                    if (first)
                        std::copy_n(f, rowSamples, s);
                    else
                        for (size_t i = 0; i < rowSamples; ++i) s[i] += f[i];
                });
            };
            if (sums_.empty())
                add(narrowSums_.data());
            else
                add(sums_.data());
            break;
        }
        case kStatMax:
            eachRow([&](size_t at, const uint16_t* f) {
                uint16_t* e = extreme_.samples.data() + at;
                if (first)
                    std::copy_n(f, rowSamples, e);
                else
                    for (size_t i = 0; i < rowSamples; ++i) e[i] = std::max(e[i], f[i]);
            });
            break;
        case kStatMin:
            eachRow([&](size_t at, const uint16_t* f) {
                uint16_t* e = extreme_.samples.data() + at;
                if (first)
                    std::copy_n(f, rowSamples, e);
                else
                    for (size_t i = 0; i < rowSamples; ++i) e[i] = std::min(e[i], f[i]);
            });
            break;
        default:
            break;
    }
}

bool StatisticAccumulator::accumulateRows(const std::vector<FrameRowReader>& frames, std::string& message,
                                          uint64_t bandBytes) {
    if (!errorMessage_.empty() || mode_ == kStatMedian) return false;
    if (frames.empty()) return true;
    const int32_t count = static_cast<int32_t>(frames.size());
    widenSumsWhenDue(count);
    const size_t rowSamples = size_t(width_) * 3;
    // At least 1, so that a zero width doesn't divide by zero. For width 4000 and 8 frames a row
    // of all frames takes 192,000 bytes, and 524,288 / 192,000 gives bands of 2 rows.
    const uint64_t bandRowBytes = std::max<uint64_t>(rowSamples * 2 * uint64_t(count), 1);
    const int32_t band =
        static_cast<int32_t>(std::clamp<uint64_t>(bandBytes / bandRowBytes, 1, uint64_t(std::max(height_, 1))));
    std::atomic<bool> failed{false};
    std::mutex failureLock;
    std::string failure;
    ParallelRows(height_, [&](int32_t y0, int32_t y1) {
        const size_t bandSamples = size_t(std::min(band, y1 - y0)) * rowSamples;
        std::vector<uint16_t, DefaultInitAllocator<uint16_t>> rows(bandSamples * frames.size());
        std::string why;
        for (int32_t y = y0; y < y1 && !failed.load(std::memory_order_relaxed); y += band) {
            const int32_t end = std::min(y + band, y1);
            // All frames of the band are read before any is added. Other bands may already be in
            // the accumulator when a read fails, which is why it can't be used afterwards.
            for (size_t j = 0; j < frames.size(); ++j) {
                if (!frames[j](y, end, rows.data() + j * bandSamples, why)) {
                    const std::lock_guard<std::mutex> hold(failureLock);
                    // The exchange keeps the first failure's message when several threads fail;
                    // the others see the flag and stop before their next band.
                    if (!failed.exchange(true)) failure = why;
                    return;
                }
            }
            // framesAccumulated_ is raised only after all threads are done, so each band sees the
            // same value and copies frame 0 exactly once.
            for (size_t j = 0; j < frames.size(); ++j)
                addRows(rows.data() + j * bandSamples, rowSamples, y, end, framesAccumulated_ == 0 && j == 0);
        }
    });
    if (failed) {
        message = failure;
        return false;
    }
    framesAccumulated_ += count;
    return true;
}

bool StatisticAccumulator::accumulate(int32_t, const Image16& frame) {
    if (!errorMessage_.empty()) return false;
    const size_t rowSamples = size_t(width_) * 3;
    const size_t frameRow = size_t(frame.width) * 3;
    switch (mode_) {
        case kStatMean:
        case kStatMax:
        case kStatMin:
            widenSumsWhenDue(1);
            ParallelRows(height_, [&](int32_t y0, int32_t y1) {
                addRows(frame.samples.data() + size_t(y0) * frameRow, frameRow, y0, y1, framesAccumulated_ == 0);
            });
            break;
        default:
            if (spool_.opened) {
                // Once spooled, always spooled: opened is tested rather than stream, so a frame
                // never returns to memory after the switch.
                if (!writeToSpool(frame)) return false;
            } else if ((storedFrames_.size() + 1) * frameBytes_ > memoryBudget_) {
                if (!openSpool()) return false;
                // Frames held so far go first and are then released. With a budget of 300,000,000
                // and 72,000,000 per frame, four frames fit and the fifth (360,000,000) triggers
                // the move.
                for (const Image16& stored : storedFrames_)
                    if (!writeToSpool(stored)) return false;
                std::vector<Image16>().swap(storedFrames_);
                if (!writeToSpool(frame)) return false;
            } else {
                // Stored tightly packed at width_ x height_, since the median later reads each
                // frame with a row step of width_ * 3.
                Image16 copy;
                copy.width = width_, copy.height = height_;
                copy.samples.resize(size_t(height_) * rowSamples);
                for (int32_t y = 0; y < height_; ++y)
                    std::copy_n(frame.samples.data() + y * frameRow, rowSamples, copy.samples.data() + y * rowSamples);
                storedFrames_.push_back(std::move(copy));
            }
            break;
    }
    ++framesAccumulated_;
    return true;
}

Image16 StatisticAccumulator::finalize() {
    Image16 result;
    const int32_t n = framesAccumulated_;
    if (!errorMessage_.empty() || n < 1) {
        closeSpool();
        result.reset(width_, height_);
        return result;
    }
    const size_t rowSamples = size_t(width_) * 3;
    switch (mode_) {
        case kStatMean: {
            // (sum + n / 2) / n, rounded down, by the reciprocal: for a dividend below 2^52 the estimate is off by
            // at most one, and one step either way makes it exact (a division per sample costs many times more).
            const double reciprocal = 1.0 / double(n);
            const uint64_t divisor = uint64_t(n);
            result.resizeForOverwrite(width_, height_);  // every sample is written below
            auto divide = [&](const auto* sums) {
                ParallelRows(height_, [&](int32_t y0, int32_t y1) {
                    for (size_t i = y0 * rowSamples; i < y1 * rowSamples; ++i) {
                        // Adding half the divisor rounds to nearest, halves up: samples 1 and 2
                        // give (3 + 1) / 2 = 2. Sums stay below 2^31 frames * 2^16 = 2^47, well
                        // within the bound above.
                        const uint64_t a = uint64_t(sums[i]) + divisor / 2;
                        uint64_t q = uint64_t(double(int64_t(a)) * reciprocal);
                        if (q * divisor > a)
                            --q;
                        else if ((q + 1) * divisor <= a)
                            ++q;
                        result.samples[i] = static_cast<uint16_t>(std::min<uint64_t>(65535, q));
                    }
                });
            };
            if (sums_.empty())
                divide(narrowSums_.data());
            else
                divide(sums_.data());
            std::vector<uint64_t>().swap(sums_);
            decltype(narrowSums_)().swap(narrowSums_);
            return result;
        }
        case kStatMax:
        case kStatMin:
            // Hands over the buffer without a copy, so the accumulator has no extreme left
            // afterwards.
            return std::move(extreme_);
        default:
            break;
    }
    if (spool_.opened) return finalizeSpooled();
    result.resizeForOverwrite(width_, height_);  // every sample is written by the median
    std::vector<const uint16_t*> sources(n);
    for (int32_t k = 0; k < n; ++k) sources[k] = storedFrames_[k].samples.data();
    medianOfRows(medianNetworkFor(n), sources.data(), n, height_, size_t(width_) * 3, result.samples.data());
    std::vector<Image16>().swap(storedFrames_);
    return result;
}

Image16 StatisticAccumulator::finalizeSpooled() {
    Image16 result;
    result.reset(width_, height_);
    const int32_t n = framesAccumulated_;
    // The flush brings out write errors still hidden in the buffer, before the file is read as if
    // complete.
    if (std::fflush(spool_.stream) != 0 || std::ferror(spool_.stream)) {
        fail("刷新中位数临时缓存文件失败，请检查可用磁盘空间。");
        closeSpool();
        return result;
    }
    std::fclose(spool_.stream);
    spool_.stream = nullptr;
    // Reads go through a separate read-only descriptor at explicit offsets, so the threads need no
    // shared file position.
    const int fd = ::open(spool_.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fail("无法读取中位数临时缓存文件。");
        closeSpool();
        return result;
    }
    // Read back band by band of all frames on every thread, each band at most the band budget.
    const uint64_t rowBytes = uint64_t(width_) * 6;
    const MedianRowReader read = [&](int32_t k, int32_t first, int32_t count, uint16_t* destination, std::string&) {
        // At 4000 x 3000, row 10 of frame 2 starts at 2 * 72,000,000 + 10 * 24,000 = 144,240,000.
        const uint64_t offset = uint64_t(k) * frameBytes_ + uint64_t(first) * rowBytes;
        return readFullyAt(fd, offset, destination, size_t(count) * size_t(rowBytes));
    };
    std::string unused;
    const bool failed =
        !medianOfReadRows(medianNetworkFor(n), n, height_, size_t(width_) * 3,
                          std::min(bandBudget_, kMedianReadBandBytes), read, result.samples.data(), unused);
    // The image is still returned after a failed read; only errorMessage_ tells the caller not to
    // rely on it.
    if (failed) fail("读取中位数临时缓存文件时发生 I/O 异常。");
    ::close(fd);
    closeSpool();
    return result;
}

}  // namespace tv
