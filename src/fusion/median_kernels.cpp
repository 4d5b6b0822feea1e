// Median kernels. SSE2 has only signed 16-bit min and max, so samples are biased by 0x8000 on the way in
// and back on the way out; the even-count average (a + b + 1) >> 1 is _mm_avg_epu16 on the unbiased values.
#include "fusion/median_kernels.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/parallel_rows.h"
#include "base/process_settings.h"
#include "imageio/image.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tv {

// Finds the median of n 16-bit values at each sample position, either by partly sorting one column
// at a time or by passing eight columns at once through a min/max network. medianAcross picks the
// path from the instruction-set level and the source count; the vector paths leave the samples
// after their last full register to medianAcrossScalarFrom. medianOfRows and medianOfReadRows
// divide the rows over threads and call medianAcross on each share, the latter after reading it in
// bands. The shared rounding rule is set here: 4, 7, 10 and 20 give (10 + 7 + 1) >> 1 = 9.
uint16_t medianOf(uint16_t* values, int32_t n) {
    const int32_t mid = n / 2;
    std::nth_element(values, values + mid, values + n);
    const uint32_t upper = values[mid];
    if (n % 2) return static_cast<uint16_t>(upper);
    const uint32_t lower = *std::max_element(values, values + mid);
    return static_cast<uint16_t>((upper + lower + 1) >> 1);
}

// The order of the comparators must be kept, as each works on the results of earlier ones. For n =
// 3 they are (0,1), (0,2), (1,2): 9, 4, 7 becomes 4, 9, 7, stays so, then becomes 4, 7, 9, with
// the median at index 1.
MedianNetwork makeMedianNetwork(int32_t n) {
    const FixedMedianNetwork fixed = buildMedianNetwork(n);
    MedianNetwork network{n, {}};
    for (int32_t c = 0; c < fixed.count; ++c)
        network.comparators.emplace_back(fixed.comparators[c].lower, fixed.comparators[c].upper);
    return network;
}

void medianAcrossScalar(const uint16_t* const* sources, int32_t n, size_t count, uint16_t* out) {
    medianAcrossScalarFrom(sources, n, 0, count, out);
}

void medianAcrossScalarFrom(const uint16_t* const* sources, int32_t n, size_t first, size_t count, uint16_t* out) {
    if (first >= count) return;
    uint16_t values[kMedianNetworkMax];
    std::vector<uint16_t> large(n > kMedianNetworkMax ? n : 0);
    uint16_t* scratch = n > kMedianNetworkMax ? large.data() : values;
    for (size_t j = first; j < count; ++j) {
        // Copied because medianOf reorders its input and the sources are const.
        for (int32_t k = 0; k < n; ++k) scratch[k] = sources[k][j];
        out[j] = medianOf(scratch, n);
    }
}

// Needs a filled network with net.n from 1 to kMedianNetworkMax, since v has a fixed size and the
// middle index comes from net.n.
void medianAcrossVector(const MedianNetwork& net, const uint16_t* const* sources, size_t count, uint16_t* out) {
    const int32_t n = net.n;
    size_t j = 0;
#if defined(__SSE2__)
    const __m128i bias = _mm_set1_epi16(static_cast<short>(0x8000));
    __m128i v[kMedianNetworkMax];
    for (; j + 8 <= count; j += 8) {
        for (int32_t k = 0; k < n; ++k)
            v[k] = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sources[k] + j)), bias);
        for (const auto& [a, b] : net.comparators) {
            // Both results need the old pair, so the minimum is held back until v[b] has been
            // written.
            const __m128i lo = _mm_min_epi16(v[a], v[b]);
            v[b] = _mm_max_epi16(v[a], v[b]);
            v[a] = lo;
        }
        // The network is pruned, so only the middle ranks are sure to hold their sorted value
        // here; the other registers must not be read as ranks.
        __m128i median = _mm_xor_si128(v[n / 2], bias);
        if (n % 2 == 0) median = _mm_avg_epu16(median, _mm_xor_si128(v[n / 2 - 1], bias));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), median);
    }
#endif
    // With count = 20 the loop stops at j = 16 and the last four samples are done here; without
    // SSE2, j is still 0 and this does them all.
    medianAcrossScalarFrom(sources, n, j, count, out);
}

MedianNetwork medianNetworkFor(int32_t n) { return n <= kMedianNetworkMax ? makeMedianNetwork(n) : MedianNetwork{}; }

void medianOfRows(const MedianNetwork& network, const uint16_t* const* sources, int32_t n, int32_t rows,
                  size_t rowSamples, uint16_t* out) {
    const int32_t level = static_cast<int32_t>(simdLevel());
    ParallelRows(rows, [&](int32_t r0, int32_t r1) {
        std::vector<const uint16_t*> at(n);
        // A thread's rows are handled as one long run of samples, so the scalar tail comes at most
        // once per range, not once per row.
        for (int32_t k = 0; k < n; ++k) at[k] = sources[k] + size_t(r0) * rowSamples;
        medianAcross(level, network, at.data(), n, size_t(r1 - r0) * rowSamples, out + size_t(r0) * rowSamples);
    });
}

void medianAcross(int32_t level, const MedianNetwork& network, const uint16_t* const* sources, int32_t n, size_t count,
                  uint16_t* out) {
    // SSE2 runs the networks only; the wider tables also select by bits beyond them.
    if (level <= 0 || (level == 1 && n > kMedianNetworkMax) || n > kMedianBitsMax) {
        medianAcrossScalar(sources, n, count, out);
        return;
    }
    if (level >= 3)
        medianAcrossAvx512(n, sources, count, out);
    else if (level == 2)
        medianAcrossAvx2(n, sources, count, out);
    else
        medianAcrossVector(network, sources, count, out);
}

bool medianOfReadRows(const MedianNetwork& network, int32_t n, int32_t rows, size_t rowSamples, uint64_t bandBytes,
                      const MedianRowReader& read, uint16_t* out, std::string& message) {
    if (n < 1 || rows < 1) return true;
    // A row of 18000 samples from 20 sources takes 720000 bytes, so a band of 4194304 bytes holds
    // 5 rows. The inner maximum prevents division by zero, and the lower bound of one row keeps
    // the loop below advancing.
    const int32_t band = static_cast<int32_t>(
        std::clamp<uint64_t>(bandBytes / std::max<uint64_t>(rowSamples * 2 * uint64_t(n), 1), 1, uint64_t(rows)));
    const int32_t level = static_cast<int32_t>(simdLevel());
    std::atomic<bool> failed{false};
    std::mutex failureLock;
    std::string failure;
    ParallelRows(rows, [&](int32_t i0, int32_t i1) {
        const int32_t most = std::min(band, i1 - i0);
        std::vector<uint16_t, DefaultInitAllocator<uint16_t>> stack(size_t(most) * rowSamples * size_t(n));
        std::vector<const uint16_t*> sources(n);
        std::string why;
        // A relaxed load is enough: the flag only tells other threads to stop early, and the
        // reason itself is guarded by the mutex.
        for (int32_t i = i0; i < i1 && !failed.load(std::memory_order_relaxed); i += most) {
            const int32_t m = std::min(most, i1 - i);
            for (int32_t k = 0; k < n; ++k) {
                // Slots are spaced by m, not most, so a short last band still has each source's
                // rows back to back. read is called from several threads at once, each with its
                // own slot.
                uint16_t* slot = stack.data() + size_t(k) * size_t(m) * rowSamples;
                if (!read(k, i, m, slot, why)) {
                    const std::lock_guard<std::mutex> hold(failureLock);
                    // The exchange lets only the first failure set the reason; later ones leave it
                    // alone.
                    if (!failed.exchange(true)) failure = why;
                    return;
                }
                sources[k] = slot;
            }
            medianAcross(level, network, sources.data(), n, size_t(m) * rowSamples, out + size_t(i) * rowSamples);
        }
    });
    if (failed) message = failure;
    return !failed;
}

}  // namespace tv
