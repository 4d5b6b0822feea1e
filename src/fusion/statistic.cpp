// Mean, maximum and minimum: integer arithmetic throughout, so neither the order of the frames nor the bands they
// come in change a bit.
#include "fusion/statistic.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/parallel_rows.h"

namespace tv {

StatisticAccumulator::StatisticAccumulator(int32_t width, int32_t height, Statistic statistic)
    : width_(width), height_(height), statistic_(statistic) {
    // The first frame is copied into the sums or the extreme rather than combined with a starting value, so
    // neither is cleared first.
    if (statistic == Statistic::Mean)
        narrowSums_.resize(size_t(std::max(width, 0)) * size_t(std::max(height, 0)) * 3);
    else
        extreme_.resizeForOverwrite(width, height);
}

// Moves the sums to 64-bit elements before the coming frames could overflow the narrow ones: 65537
// full-scale samples add up to exactly 2^32 - 1. With 65530 frames added, 7 more still fit, while
// 8 more widen. From then on a non-empty sums_ is what tells addRows and finalize to use the wide
// sums.
void StatisticAccumulator::widenSumsWhenDue(int32_t adding) {
    constexpr int64_t kNarrowFrames = 65537;  // 65537 * 65535 < 2^32
    if (statistic_ != Statistic::Mean || !sums_.empty() || int64_t(framesAdded_) + adding <= kNarrowFrames) return;
    if (framesAdded_ == 0)
        sums_.resize(narrowSums_.size());  // nothing to carry over
    else
        sums_.assign(narrowSums_.begin(), narrowSums_.end());
    decltype(narrowSums_)().swap(narrowSums_);
}

// rows holds just the samples of rows y0 to y1, while the target is the whole image, hence the
// offset by begin. Calls for disjoint row ranges write disjoint samples and need no lock. first
// overwrites what is there, so it may be set just for the frame that reaches these rows before the
// others.
void StatisticAccumulator::addRows(const uint16_t* rows, int32_t y0, int32_t y1, bool first) {
    const size_t rowSamples = size_t(width_) * 3;
    const size_t begin = size_t(y0) * rowSamples, count = size_t(y1 - y0) * rowSamples;
    auto combine = [&](auto* target, auto&& op) {
        target += begin;
        if (first)
            std::copy_n(rows, count, target);
        else
            for (size_t i = 0; i < count; ++i) target[i] = op(target[i], rows[i]);
    };
    switch (statistic_) {
        case Statistic::Mean: {
            auto add = [](auto sum, uint16_t v) { return sum + v; };
            if (sums_.empty())
                combine(narrowSums_.data(), add);
            else
                combine(sums_.data(), add);
            break;
        }
        case Statistic::Max:
            combine(extreme_.samples.data(), [](uint16_t e, uint16_t v) { return std::max(e, v); });
            break;
        case Statistic::Min:
            combine(extreme_.samples.data(), [](uint16_t e, uint16_t v) { return std::min(e, v); });
            break;
    }
}

bool StatisticAccumulator::add(const std::vector<PlacedRows>& frames, Problem& problem, uint64_t bandBytes) {
    if (frames.empty()) return true;
    const int32_t count = static_cast<int32_t>(frames.size());
    // Has to precede the parallel part, as it replaces the vectors the workers write to.
    widenSumsWhenDue(count);
    const size_t rowSamples = size_t(width_) * 3;
    // One row of all the frames together, at 2 bytes a sample: 6000 pixels and 10 frames take
    // 360000 bytes, so a budget of 36000000 gives bands of 100 rows. The floor of 1 avoids
    // dividing by zero at width 0.
    const uint64_t bandRowBytes = std::max<uint64_t>(rowSamples * 2 * uint64_t(count), 1);
    const int32_t band =
        static_cast<int32_t>(std::clamp<uint64_t>(bandBytes / bandRowBytes, 1, uint64_t(std::max(height_, 1))));
    std::atomic<bool> failed{false};
    std::mutex failureLock;
    Problem failure;
    ParallelRows(height_, [&](int32_t y0, int32_t y1) {
        const size_t bandSamples = size_t(std::min(band, y1 - y0)) * rowSamples;
        std::vector<uint16_t, DefaultInitAllocator<uint16_t>> rows(bandSamples * frames.size());
        Problem why;
        for (int32_t y = y0; y < y1 && !failed.load(std::memory_order_relaxed); y += band) {
            const int32_t end = std::min(y + band, y1);
            // Every frame's rows are read before one is combined, so a failed read leaves this
            // band's totals untouched.
            for (size_t j = 0; j < frames.size(); ++j) {
                if (!frames[j](y, end, rows.data() + j * bandSamples, why)) {
                    const std::lock_guard<std::mutex> hold(failureLock);
                    // Just the first failure is kept; the flag also stops the other workers before
                    // their next band.
                    if (!failed.exchange(true)) failure = why;
                    return;
                }
            }
            // framesAdded_ stays fixed until all bands are done, so in the first call each band
            // starts by copying frame 0.
            for (size_t j = 0; j < frames.size(); ++j)
                addRows(rows.data() + j * bandSamples, y, end, framesAdded_ == 0 && j == 0);
        }
    });
    if (failed) {
        problem = failure;
        return false;
    }
    framesAdded_ += count;
    return true;
}

Image16 StatisticAccumulator::finalize() {
    Image16 result;
    const int32_t n = framesAdded_;
    if (n < 1) {
        result.reset(width_, height_);
        return result;
    }
    // Moved out, not copied, so the extreme can be fetched once.
    if (statistic_ != Statistic::Mean) return std::move(extreme_);
    // (sum + n / 2) / n, rounded down, by the reciprocal: for a dividend below 2^52 the estimate is off by at most
    // one, and one step either way makes it exact (a division per sample costs many times more).
    const size_t rowSamples = size_t(width_) * 3;
    const double reciprocal = 1.0 / double(n);
    const uint64_t divisor = uint64_t(n);
    result.resizeForOverwrite(width_, height_);  // every sample is written below
    auto divide = [&](const auto* sums) {
        ParallelRows(height_, [&](int32_t y0, int32_t y1) {
            for (size_t i = y0 * rowSamples; i < y1 * rowSamples; ++i) {
                // Adding half the divisor rounds halves up: a sum of 5 over 2 frames gives (5 + 1)
                // / 2 = 3. As n is below 2^31, the dividend stays below about 2^47, within the
                // range the estimate needs.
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

}  // namespace tv
