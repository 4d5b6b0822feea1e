// Row kernels of the focus measure: one table per instruction set, all with the same signatures and the same
// order of operations as the scalar table, so every table gives the same bits.
#pragma once

#include <cstdint>

#include "base/process_settings.h"

namespace tv::kernels {

// Rows y-2 .. y+2 (already clamped) around row y.
struct FocusRows {
    const float* m2;
    const float* m1;
    const float* c;
    const float* p1;
    const float* p2;
};

struct FocusKernels {
    // Second-difference energy M and gradient magnitude G of row y.
    void (*energyRow)(const FocusRows& rows, float* M, float* G, int32_t n);
    // D = sqrt(v + 1e-8) * v with v = ((M / (G + 0.008) + 0.5) * (M * M)) / ((Gb * 6) * Gb + 1). D may be M.
    void (*scoreRow)(const float* M, const float* G, const float* Gb, float* D, int32_t n);
};

extern const FocusKernels kFocusKernelsScalar;
extern const FocusKernels kFocusKernelsSse2;
extern const FocusKernels kFocusKernelsAvx2;
extern const FocusKernels kFocusKernelsAvx512;

// The table of the widest instruction set built into the engine at or below level.
const FocusKernels& focusKernels(SimdLevel level);

}  // namespace tv::kernels
