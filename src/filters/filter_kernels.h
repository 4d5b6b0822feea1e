// Row kernels of the filters, each vector kernel beside its scalar twin with the same signature and the
// same order of operations. Exposed for the tests that compare them bit for bit.
#pragma once

#include <cstdint>

namespace tv::kernels {

// Horizontal 5-tap blur of one row of n samples, clamped at both ends.
void blur5RowScalar(const float* row, float* out, int32_t n);
void blur5RowVector(const float* row, float* out, int32_t n);

// Vertical 5-tap blur: out[x] from rows m2, m1, c, p1, p2 (y-2 .. y+2, already clamped).
void blur5ColumnsScalar(const float* m2, const float* m1, const float* c, const float* p1, const float* p2, float* out,
                        int32_t n);
void blur5ColumnsVector(const float* m2, const float* m1, const float* c, const float* p1, const float* p2, float* out,
                        int32_t n);

// Horizontal box mean of radius rx (already clipped to w - 1) of one row, running double sum, sum / count.
void boxRowScalar(const float* row, float* out, int32_t w, int32_t rx);
// The same for two rows at once, one per vector lane.
void boxRowsPairVector(const float* row0, const float* row1, float* out0, float* out1, int32_t w, int32_t rx);

// One step of the vertical box mean over n columns: out = (float)(sums * inv) (skipped when out is null),
// then sums -= leaving and sums += entering (each skipped when null).
void boxColumnsUpdate(float* out, double inv, const float* leaving, const float* entering, double* sums, int32_t n);
void boxColumnsVector(float* out, double inv, const float* leaving, const float* entering, double* sums, int32_t n);

}  // namespace tv::kernels
