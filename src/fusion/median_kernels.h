// Per-sample median across n sources, many samples at a time: the n values of neighbouring samples sit in n
// vector registers and pass through a comparator network (median_network.h). One table per instruction set
// (8, 16 or 32 samples at a time), chosen at start; every table gives the values of the scalar selection, to the
// bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "fusion/median_network.h"

namespace tv {

// Bytes of all sources' rows that one thread reads at a time where the median is taken band by band from
// files: about what stays in the processor's cache between the read and the median.
inline constexpr uint64_t kMedianReadBandBytes = 4194304;

// Median of n values (partial selection of rank n / 2; even counts average the two middle values,
// rounding half up). Reorders values.
uint16_t medianOf(uint16_t* values, int32_t n);

struct MedianNetwork {
    int32_t n = 0;
    std::vector<std::pair<uint8_t, uint8_t>> comparators;  // (i, j), i < j: min to i, max to j
};

// The pruned network for n values, 1 <= n <= kMedianNetworkMax.
MedianNetwork makeMedianNetwork(int32_t n);

// out[j] = median of sources[k][j] for k < n, j < count (the rule of medianOf).
void medianAcrossScalar(const uint16_t* const* sources, int32_t n, size_t count, uint16_t* out);
// The same for the samples first <= j < count only.
void medianAcrossScalarFrom(const uint16_t* const* sources, int32_t n, size_t first, size_t count, uint16_t* out);
void medianAcrossVector(const MedianNetwork& network, const uint16_t* const* sources, size_t count, uint16_t* out);

// The network to pass below for n values: makeMedianNetwork(n), or empty beyond kMedianNetworkMax.
MedianNetwork medianNetworkFor(int32_t n);

// Medians of rows rows of rowSamples samples (value k of sample j of row r at sources[k][r * rowSamples + j])
// into out, the rows spread over threads, through the widest table the process runs.
void medianOfRows(const MedianNetwork& network, const uint16_t* const* sources, int32_t n, int32_t rows,
                  size_t rowSamples, uint16_t* out);

// Reads rows first .. first + count - 1 of source k (count * rowSamples samples) into destination; on failure
// returns false and says why.
using MedianRowReader =
    std::function<bool(int32_t k, int32_t first, int32_t count, uint16_t* destination, std::string& why)>;

// Medians of rows rows of rowSamples samples read through read: each thread takes its rows a band at a time,
// reads that band of every source into a buffer of its own (bandBytes for all sources, at least one row) and
// takes the band's medians while it is still in the processor's cache. The first failing read stops every
// thread; its reason goes to message and the rows not reached are left as they were.
bool medianOfReadRows(const MedianNetwork& network, int32_t n, int32_t rows, size_t rowSamples, uint64_t bandBytes,
                      const MedianRowReader& read, uint16_t* out, std::string& message);

// The same through the widest table at or below level: network (for n <= kMedianNetworkMax, else empty) from
// makeMedianNetwork. The scalar selection at SimdLevel 0, on SSE2 beyond kMedianNetworkMax, and everywhere
// beyond kMedianBitsMax.
void medianAcross(int32_t level, const MedianNetwork& network, const uint16_t* const* sources, int32_t n, size_t count,
                  uint16_t* out);

// Largest source count the wider tables select by bits (their counts are 16-bit); beyond it the scalar selection.
inline constexpr int32_t kMedianBitsMax = 65535;

// The instruction-set files: the network for n sources (1 <= n <= kMedianNetworkMax) unrolled at compile time,
// beyond it the selection by bits (n <= kMedianBitsMax).
void medianAcrossAvx2(int32_t n, const uint16_t* const* sources, size_t count, uint16_t* out);
void medianAcrossAvx512(int32_t n, const uint16_t* const* sources, size_t count, uint16_t* out);

}  // namespace tv
