// Kernels of the filters: one table per instruction set, all with the same signatures and the same order of
// operations as the scalar table, so every table gives the same bits. The table is chosen once from the
// process's instruction-set level. Exposed for the tests that compare the tables.
#pragma once

#include <cstdint>

#include "base/process_settings.h"

namespace tv::kernels {

struct FilterKernels {
    // Horizontal 5-tap blur of one row of n samples, clamped at both ends.
    void (*blur5Row)(const float* row, float* out, int32_t n);
    // The even samples of blur5Row: out[i] is the blur at 2i, for i below max((n + 1) / 2, 1).
    void (*blur5RowEven)(const float* row, float* out, int32_t n);
    // Vertical 5-tap blur: out[x] from rows m2, m1, c, p1, p2 (y-2 .. y+2, already clamped).
    void (*blur5Columns)(const float* m2, const float* m1, const float* c, const float* p1, const float* p2, float* out,
                         int32_t n);
    // Horizontal box mean of radius rx (already clipped to width - 1) of `rows` rows stored `width` apart: a
    // running double sum per row, each output sum / count.
    void (*boxRows)(const float* source, float* out, int32_t width, int32_t rows, int32_t rx);
    // One step of the vertical box mean over n columns: out = (float)(sums * inv) (skipped when out is null),
    // then sums -= leaving and sums += entering (each skipped when null). streamed: out is not read again
    // before many more rows have been written (a whole image), and may be stored around the caches.
    void (*boxColumns)(float* out, double inv, const float* leaving, const float* entering, double* sums, int32_t n,
                       bool streamed);
    // One row of a bilinear expansion by two of a source ns samples wide into width outputs: output x samples
    // the source at x / 2 (clamped), between source rows r0 and r1 with r1's weight fy.
    void (*expandRow)(const float* r0, const float* r1, float fy, float* out, int32_t width, int32_t ns);
};

extern const FilterKernels kFilterKernelsScalar;
extern const FilterKernels kFilterKernelsSse2;
extern const FilterKernels kFilterKernelsAvx2;
extern const FilterKernels kFilterKernelsAvx512;

// The table of the widest instruction set built into the engine at or below level (the level the process
// runs at unless a test compares the tables).
const FilterKernels& filterKernels(SimdLevel level = simdLevel());

}  // namespace tv::kernels
