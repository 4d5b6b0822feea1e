// The scalar median, the choice of table, and the row loops every median path of the engine runs through.
#include "fusion/median_kernels.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/parallel_rows.h"
#include "imageio/image.h"

namespace tv {

// Needs n >= 1. For {40, 10, 31, 20}, mid is 2, so upper is 31 and lower is 20, giving (31 + 20 +
// 1) >> 1 = 26.
uint16_t medianOf(uint16_t* values, int32_t n) {
    const int32_t mid = n / 2;
    std::nth_element(values, values + mid, values + n);
    const uint32_t upper = values[mid];
    if (n % 2) return static_cast<uint16_t>(upper);
    // nth_element leaves nothing larger than upper before mid, so the maximum there is the value
    // of rank mid - 1, with no second selection.
    const uint32_t lower = *std::max_element(values, values + mid);
    return static_cast<uint16_t>((upper + lower + 1) >> 1);
}

void medianAcrossScalarFrom(const uint16_t* const* sources, int32_t n, size_t first, size_t count, uint16_t* out) {
    // The vector loops call this for the samples left after their last full vector; with none left
    // it returns before any allocation.
    if (first >= count) return;
    uint16_t values[kMedianNetworkMax];
    std::vector<uint16_t> large(n > kMedianNetworkMax ? n : 0);
    uint16_t* scratch = n > kMedianNetworkMax ? large.data() : values;
    for (size_t j = first; j < count; ++j) {
        // The values are copied out because medianOf reorders them and the sources are const.
        for (int32_t k = 0; k < n; ++k) scratch[k] = sources[k][j];
        out[j] = medianOf(scratch, n);
    }
}

namespace kernels {
namespace {

void medianAcrossScalar(int32_t n, const uint16_t* const* sources, size_t count, uint16_t* out) {
    medianAcrossScalarFrom(sources, n, 0, count, out);
}

}  // namespace

const MedianKernels kMedianKernelsScalar{.across = medianAcrossScalar};

const MedianKernels& medianKernels(SimdLevel level) {
    static constexpr KernelTables<MedianKernels> kTables = {&kMedianKernelsScalar, &kMedianKernelsSse2,
                                                            &kMedianKernelsAvx2, &kMedianKernelsAvx512};
    return tableAt(kTables, level);
}

}  // namespace kernels

void medianOfRows(const uint16_t* const* sources, int32_t n, int32_t rows, size_t rowSamples, uint16_t* out) {
    const auto across = kernels::medianKernels().across;
    ParallelRows(rows, [&](int32_t r0, int32_t r1) {
        std::vector<const uint16_t*> at(n);
        // Each source pointer moves to the block's first row, so the kernel sees the block as one
        // run of samples.
        for (int32_t k = 0; k < n; ++k) at[k] = sources[k] + size_t(r0) * rowSamples;
        across(n, at.data(), size_t(r1 - r0) * rowSamples, out + size_t(r0) * rowSamples);
    });
}

bool medianOfReadRows(const std::vector<PlacedRows>& sources, int32_t rows, size_t rowSamples, uint64_t bandBytes,
                      uint16_t* out, Problem& problem) {
    const int32_t n = static_cast<int32_t>(sources.size());
    // Leaves out untouched, and keeps the clamp below from getting an upper bound under 1.
    if (n < 1 || rows < 1) return true;
    // Rows per band: 18000 samples a row from 20 sources take 720000 bytes, so 4194304 bytes give
    // 5 rows. The inner maximum avoids dividing by zero, and the lower bound of 1 keeps the loop
    // advancing.
    const int32_t band = static_cast<int32_t>(
        std::clamp<uint64_t>(bandBytes / std::max<uint64_t>(rowSamples * 2 * uint64_t(n), 1), 1, uint64_t(rows)));
    const auto across = kernels::medianKernels().across;
    std::atomic<bool> failed{false};
    std::mutex failureLock;
    Problem failure;
    ParallelRows(rows, [&](int32_t i0, int32_t i1) {
        const int32_t most = std::min(band, i1 - i0);
        std::vector<uint16_t, DefaultInitAllocator<uint16_t>> stack(size_t(most) * rowSamples * size_t(n));
        std::vector<const uint16_t*> at(n);
        Problem why;
        for (int32_t i = i0; i < i1 && !failed.load(std::memory_order_relaxed); i += most) {
            const int32_t m = std::min(most, i1 - i);
            for (int32_t k = 0; k < n; ++k) {
                // Slots are spaced by m, the rows of this band, so a short last band fills only
                // the front of the buffer.
                uint16_t* slot = stack.data() + size_t(k) * size_t(m) * rowSamples;
                if (!sources[k](i, i + m, slot, why)) {
                    const std::lock_guard<std::mutex> hold(failureLock);
                    // The exchange lets only the first failure store its problem; other threads
                    // see the flag before their next band.
                    if (!failed.exchange(true)) failure = why;
                    return;
                }
                at[k] = slot;
            }
            across(n, at.data(), size_t(m) * rowSamples, out + size_t(i) * rowSamples);
        }
    });
    if (failed) problem = failure;
    return !failed;
}

}  // namespace tv
