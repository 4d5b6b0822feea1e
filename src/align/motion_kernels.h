// The kernels of the motion estimate: the coarse search's sums and, in the iterations, what each point of one row
// of the dense grid contributes to the normal equations, and their sums. A scalar table and one vector table per
// instruction set that has gathers, all with the same signatures and the same order of operations, so every table
// gives the same bits. Exposed for the tests that compare them.
#pragma once

#include <cstdint>

#include "base/process_settings.h"

namespace tv::kernels {

// One entry per point (four for J). used is 1 for a point that enters the equations, else 0 (and the point's
// other entries are then meaningless).
struct PointTermArrays {
    float* e;   // residual: second image at the mapped position minus first image at the point
    float* wt;  // robust weight
    float* J;   // derivatives by tx, ty, the angle and the scale (0 without breathing), four a point
    int32_t* used;
};

// The normal equations of one iteration: A = the sum of wt J J^T (row-major; entries below the diagonal are
// not formed), g = the sum of -wt e J, in double, and how many points entered.
struct NormalSums {
    double A[16];
    double g[4];
    int64_t accepted;
};

// One row of the dense grid in one iteration, in plain values. Point i lies at x = mx + i * step of the first
// image's row; it maps to xp = a X - b Y + cx + tx, yp = b X + a Y + cy + ty with X = x - cx, and enters
// where 2 <= xp < xLimit and 2 <= yp < yLimit. Reads of the second image there need no clamping.
struct MotionTermsRow {
    const float* second;  // the second level image, rows of width samples
    int32_t width;
    const float* firstRow;  // the first level image's row of this grid row
    int32_t mx, step, columns;
    float Y;  // the row's y - cy
    float a, b, cosT, sinT, cx, cy, tx, ty;
    float xLimit, yLimit;
    bool huber;  // Huber weights with threshold 0.12; else Tukey's biweight with threshold c
    float c;
    bool breathing;
    PointTermArrays out;  // entry 0 is the row's first point
};

// The coarse search's horizontal shifts: dx from -kSearchRadius to kSearchRadius.
constexpr int32_t kSearchRadius = 6;
constexpr int32_t kSearchShifts = 2 * kSearchRadius + 1;

// One vertical shift dy and one scale sigma of the coarse search, with every horizontal shift dx. For each dx,
// over the sample grid (rows y = my, my + 2, ... < height - my outer, columns x = mx, mx + 2, ... < width - mx
// inner), the sum in double of min(|V(x', y') - R(x, y)|, 0.12) with x' = sigma (x - cx) + cx + dx,
// y' = sigma (y - cy) + cy + dy, clamped into the image and read bilinearly.
struct MotionSearchRow {
    const float* first;   // R
    const float* second;  // V, of the same size
    int32_t width, height, mx, my;
    float cx, cy, sigma;
    int32_t dy;
    double* sums;  // kSearchShifts entries, dx from -kSearchRadius up
};

struct MotionKernels {
    // The coarse search's sums of one vertical shift and scale.
    void (*searchRow)(const MotionSearchRow& row);
    // The terms of the row's points.
    void (*termsRow)(const MotionTermsRow& row);
    // Sums the used ones of points 0 .. count - 1, each entry its own chain of additions in the points' order:
    // wd = wt, J widened to double; A(i, j) += (wd * J[i]) * J[j], g(i) += (-wd * e) * J[i].
    void (*sumTerms)(const PointTermArrays& terms, int64_t count, NormalSums& sums);
};

extern const MotionKernels kMotionKernelsScalar;
extern const MotionKernels kMotionKernelsAvx2;
extern const MotionKernels kMotionKernelsAvx512;

// The table of the widest instruction set built into the engine at or below level (the level the process runs at
// unless a test compares the tables); the scalar one below AVX2, which has no gathers.
const MotionKernels& motionKernels(SimdLevel level = simdLevel());

// The scalar terms for points [i0, i1) of the row; the vector kernels hand it the points left over.
void motionTermsRange(const MotionTermsRow& row, int32_t i0, int32_t i1);

}  // namespace tv::kernels
