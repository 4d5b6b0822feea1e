// The kernel of the motion estimate's iterations: what each point of one row of the dense grid contributes to
// the normal equations. A scalar kernel and one vector kernel per instruction set that has gathers, all with one
// signature and the same order of operations, so every table gives the same bits. Exposed for the tests that
// compare them.
#pragma once

#include <cstdint>

#include "base/process_settings.h"

namespace tv::kernels {

// One array per value, one entry per point. used is 1 for a point that enters the equations, else 0 (and the
// point's other entries are then meaningless).
struct PointTermArrays {
    float* e;   // residual: second image at the mapped position minus first image at the point
    float* wt;  // robust weight
    float* J0;  // derivatives by tx, ty, the angle and the scale (0 without breathing)
    float* J1;
    float* J2;
    float* J3;
    int32_t* used;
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

using MotionTermsKernel = void (*)(const MotionTermsRow& row);

void motionTermsScalar(const MotionTermsRow& row);
void motionTermsAvx2(const MotionTermsRow& row);
void motionTermsAvx512(const MotionTermsRow& row);

// The kernel of the widest instruction set built into the engine at or below level (the scalar one below AVX2,
// which has no gathers).
MotionTermsKernel motionTermsKernel(SimdLevel level);

// The scalar kernel for points [i0, i1) of the row; the vector kernels hand it the points left over.
void motionTermsRange(const MotionTermsRow& row, int32_t i0, int32_t i1);

}  // namespace tv::kernels
