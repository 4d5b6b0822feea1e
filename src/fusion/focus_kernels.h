// Row kernels of the focus measure with their scalar twins (same signature, same order of operations).
#pragma once

#include <cstdint>

namespace tv::kernels {

// Second-difference energy M and gradient magnitude G of row y, from rows y-2 .. y+2 (already clamped).
struct FocusRows {
    const float* m2;
    const float* m1;
    const float* c;
    const float* p1;
    const float* p2;
};
void focusEnergyRowScalar(const FocusRows& rows, float* M, float* G, int32_t n);
void focusEnergyRowVector(const FocusRows& rows, float* M, float* G, int32_t n);

// D = sqrt(v + 1e-8) * v with v = ((M / (G + 0.008) + 0.5) * (M * M)) / ((Gb * 6) * Gb + 1).
void focusScoreRowScalar(const float* M, const float* G, const float* Gb, float* D, int32_t n);
void focusScoreRowVector(const float* M, const float* G, const float* Gb, float* D, int32_t n);

}  // namespace tv::kernels
