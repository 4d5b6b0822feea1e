// Row kernels of the pixel conversions: each vector kernel sits beside its scalar twin with the same
// signature and order of operations, so both give identical bits. Tests compare them directly.
#pragma once

#include <cstdint>

namespace tv::kernels {

void luminanceRowScalar(const uint16_t* rgb, float* out, int32_t width);
void luminanceRowVector(const uint16_t* rgb, float* out, int32_t width);

void rgbxRowScalar(const uint16_t* rgbx, uint16_t* rgb, int32_t width);

}  // namespace tv::kernels
