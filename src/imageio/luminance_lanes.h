// The luminance row written once with the compiler's vector types and compiled once per instruction set (each
// including file gets its own copy: everything here has internal linkage). K pixels at a time: their samples
// are taken apart into one vector per channel, converted exactly to float and weighed as the scalar twin
// weighs each pixel, in the same order.
#pragma once

#include <cstdint>
#include <cstring>

#include "imageio/image.h"
#include "imageio/luminance_kernels.h"

namespace tv::kernels {

namespace {

constexpr float kWeightR = 0.2126f;
constexpr float kWeightG = 0.7152f;
constexpr float kWeightB = 0.0722f;

[[maybe_unused]] void luminanceRowScalar(const uint16_t* rgb, float* out, int32_t width) {
    for (int32_t x = 0; x < width; ++x) {
        const float r = static_cast<float>(rgb[3 * x]) * kSampleScale;
        const float g = static_cast<float>(rgb[3 * x + 1]) * kSampleScale;
        const float b = static_cast<float>(rgb[3 * x + 2]) * kSampleScale;
        const float s = r * kWeightR + g * kWeightG;
        out[x] = b * kWeightB + s;
    }
}

template <int K>
struct LuminanceLanes {
    typedef float F __attribute__((vector_size(4 * K)));
    typedef int32_t I __attribute__((vector_size(4 * K)));
};

template <int K>
void luminanceRowLanes(const uint16_t* rgb, float* out, int32_t width) {
    using F = typename LuminanceLanes<K>::F;
    using I = typename LuminanceLanes<K>::I;
    int32_t x = 0;
    for (; x + K <= width; x += K) {
        const uint16_t* p = rgb + 3 * x;
        I r, g, b;
        for (int j = 0; j < K; ++j) r[j] = p[3 * j], g[j] = p[3 * j + 1], b[j] = p[3 * j + 2];
        const F rf = __builtin_convertvector(r, F) * kSampleScale;
        const F gf = __builtin_convertvector(g, F) * kSampleScale;
        const F bf = __builtin_convertvector(b, F) * kSampleScale;
        const F s = rf * kWeightR + gf * kWeightG;
        const F luminance = bf * kWeightB + s;
        std::memcpy(out + x, &luminance, sizeof luminance);
    }
    luminanceRowScalar(rgb + 3 * x, out + x, width - x);
}

// The table of an instruction set whose registers hold K floats.
template <int K>
constexpr LuminanceKernels luminanceKernelsLanes() {
    return {.row = luminanceRowLanes<K>};
}

}  // namespace

}  // namespace tv::kernels
