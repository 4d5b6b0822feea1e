// Row kernels of the luminance conversion: a scalar table and one vector table per instruction set, all with the
// same signature and the same order of operations, so every table gives the same bits. Exposed for the tests
// that compare them.
#pragma once

#include <cstdint>

#include "base/process_settings.h"

namespace tv::kernels {

struct LuminanceKernels {
    // Rec. 709 luminance of width interleaved R, G, B pixels: (R*k)*0.2126 + (G*k)*0.7152 formed first, then
    // (B*k)*0.0722 + that sum, every step rounded to single precision (k the float nearest 1/65535).
    void (*row)(const uint16_t* rgb, float* out, int32_t width);
};

extern const LuminanceKernels kLuminanceKernelsScalar;
extern const LuminanceKernels kLuminanceKernelsSse2;
extern const LuminanceKernels kLuminanceKernelsAvx2;
extern const LuminanceKernels kLuminanceKernelsAvx512;

// The table of the widest instruction set built into the engine at or below level (the level the process runs at
// unless a test compares the tables).
const LuminanceKernels& luminanceKernels(SimdLevel level = simdLevel());

}  // namespace tv::kernels
