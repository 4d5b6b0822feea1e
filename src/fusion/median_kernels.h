// Per-sample median across n sources, many samples at a time. One table per instruction set, chosen at start:
// the scalar table selects per sample; the vector tables (8, 16 or 32 samples at a time) hold the n values of
// neighbouring samples in n vector registers and pass them through a comparator network (median_network.h)
// up to kMedianNetworkMax sources, and find the median bit by bit beyond. Every table gives the values of the
// scalar selection, to the bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/process_settings.h"
#include "fusion/median_network.h"
#include "fusion/placed_frame.h"

namespace tv {

// Bytes of all sources' rows that one thread reads at a time where the median is taken band by band from
// files: about what stays in the processor's cache between the read and the median.
inline constexpr uint64_t kMedianReadBandBytes = 4194304;

// Largest source count the vector tables select by bits (their counts are 16-bit); beyond it they select per
// sample as the scalar table does.
inline constexpr int32_t kMedianBitsMax = 65535;

// Median of n values (partial selection of rank n / 2; even counts average the two middle values,
// rounding half up). Reorders values.
uint16_t medianOf(uint16_t* values, int32_t n);

// out[j] = median of sources[k][j] for k < n, for the samples first <= j < count (the rule of medianOf).
void medianAcrossScalarFrom(const uint16_t* const* sources, int32_t n, size_t first, size_t count, uint16_t* out);

namespace kernels {

struct MedianKernels {
    // out[j] = median of sources[k][j] for k < n, j < count (the rule of medianOf); n >= 1.
    void (*across)(int32_t n, const uint16_t* const* sources, size_t count, uint16_t* out);
};

extern const MedianKernels kMedianKernelsScalar;
extern const MedianKernels kMedianKernelsSse2;
extern const MedianKernels kMedianKernelsAvx2;
extern const MedianKernels kMedianKernelsAvx512;

// The table of the widest instruction set built into the engine at or below level (the level the process runs at
// unless a test compares the tables).
const MedianKernels& medianKernels(SimdLevel level = simdLevel());

}  // namespace kernels

// Medians of rows rows of rowSamples samples (value k of sample j of row r at sources[k][r * rowSamples + j])
// into out, the rows spread over threads.
void medianOfRows(const uint16_t* const* sources, int32_t n, int32_t rows, size_t rowSamples, uint16_t* out);

// Medians of rows rows of rowSamples samples whose n sources come from readers (rows [y0, y1) of source k from
// sources[k]): each thread takes its rows a band at a time, reads that band of every source into a buffer of
// its own (bandBytes for all sources, at least one row) and takes the band's medians while it is still in the
// processor's cache. The first failing read stops every thread; its problem goes to problem and the rows not
// reached are left as they were.
bool medianOfReadRows(const std::vector<PlacedRows>& sources, int32_t rows, size_t rowSamples, uint64_t bandBytes,
                      uint16_t* out, Problem& problem);

}  // namespace tv
