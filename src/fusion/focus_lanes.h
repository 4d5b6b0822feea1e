// The focus-measure row kernels written once with the compiler's vector types and compiled once per instruction
// set, beside their scalar twins. Everything here has internal linkage and the square root is the instruction
// set's own, so no symbol built for a wider instruction set is shared with code that runs without it.
#pragma once

#include <cstdint>
#include <cstring>

#include "fusion/focus_kernels.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace tv::kernels {

namespace {

inline int32_t clampFocusIndex(int32_t i, int32_t n) { return i < 0 ? 0 : (i > n - 1 ? n - 1 : i); }

void focusEnergyRange(const FocusRows& R, float* M, float* G, int32_t n, int32_t x0, int32_t x1) {
    for (int32_t x = x0; x < x1; ++x) {
        const int32_t l1 = clampFocusIndex(x - 1, n), r1 = clampFocusIndex(x + 1, n);
        const int32_t l2 = clampFocusIndex(x - 2, n), r2 = clampFocusIndex(x + 2, n);
        const float e = R.c[x] + R.c[x];
        const float h1 = __builtin_fabsf((e - R.c[l1]) - R.c[r1]);
        const float v1 = __builtin_fabsf((e - R.m1[x]) - R.p1[x]);
        const float da = __builtin_fabsf((e - R.m1[l1]) - R.p1[r1]);
        const float db = __builtin_fabsf((e - R.m1[r1]) - R.p1[l1]);
        const float h2 = __builtin_fabsf((e - R.c[l2]) - R.c[r2]);
        const float v2 = __builtin_fabsf((e - R.m2[x]) - R.p2[x]);
        M[x] = ((((h1 + v1) + 0.7071f * da) + 0.7071f * db) + 0.4f * h2) + 0.4f * v2;
        const float sx = ((2.0f * R.c[r1] + R.m1[r1]) + R.p1[r1]) - ((2.0f * R.c[l1] + R.m1[l1]) + R.p1[l1]);
        const float sy = ((2.0f * R.p1[x] + R.p1[l1]) + R.p1[r1]) - ((2.0f * R.m1[x] + R.m1[l1]) + R.m1[r1]);
        G[x] = __builtin_sqrtf(sx * sx + sy * sy) * 0.25f;
    }
}

void focusScoreRange(const float* M, const float* G, const float* Gb, float* D, int32_t x0, int32_t x1) {
    for (int32_t x = x0; x < x1; ++x) {
        const float q = M[x] / (G[x] + 0.008f);
        const float v = ((q + 0.5f) * (M[x] * M[x])) / ((Gb[x] * 6.0f) * Gb[x] + 1.0f);
        D[x] = __builtin_sqrtf(v + 1e-8f) * v;
    }
}

[[maybe_unused]] void focusEnergyRowScalar(const FocusRows& rows, float* M, float* G, int32_t n) {
    focusEnergyRange(rows, M, G, n, 0, n);
}

[[maybe_unused]] void focusScoreRowScalar(const float* M, const float* G, const float* Gb, float* D, int32_t n) {
    focusScoreRange(M, G, Gb, D, 0, n);
}

template <int K>
struct FocusLanes {
    typedef float F __attribute__((vector_size(4 * K)));
    typedef int32_t I __attribute__((vector_size(4 * K)));
};

template <int K>
[[gnu::always_inline]] inline typename FocusLanes<K>::F focusLoad(const float* p) {
    typename FocusLanes<K>::F v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <int K>
[[gnu::always_inline]] inline typename FocusLanes<K>::F absLanes(typename FocusLanes<K>::F v) {
    using F = typename FocusLanes<K>::F;
    using I = typename FocusLanes<K>::I;
    return (F)((I)v & 0x7fffffff);
}

// The correctly rounded square root of every lane, with the instruction set's own instruction.
template <int K>
[[gnu::always_inline]] inline typename FocusLanes<K>::F sqrtLanes(typename FocusLanes<K>::F v) {
#if defined(__AVX512F__)
    if constexpr (K == 16) return (typename FocusLanes<K>::F)_mm512_sqrt_ps((__m512)v);
#endif
#if defined(__AVX__)
    if constexpr (K == 8) return (typename FocusLanes<K>::F)_mm256_sqrt_ps((__m256)v);
#endif
#if defined(__SSE2__)
    if constexpr (K == 4) return (typename FocusLanes<K>::F)_mm_sqrt_ps((__m128)v);
#endif
    for (int i = 0; i < K; ++i) v[i] = __builtin_sqrtf(v[i]);
    return v;
}

template <int K>
void focusEnergyRowLanes(const FocusRows& R, float* M, float* G, int32_t n) {
    using F = typename FocusLanes<K>::F;
    auto ld = [](const float* p) { return focusLoad<K>(p); };
    int32_t x = n < 2 ? n : 2;
    focusEnergyRange(R, M, G, n, 0, x);
    for (; x + K <= n - 2; x += K) {
        const F c = ld(R.c + x);
        const F e = c + c;
        const F h1 = absLanes<K>((e - ld(R.c + x - 1)) - ld(R.c + x + 1));
        const F v1 = absLanes<K>((e - ld(R.m1 + x)) - ld(R.p1 + x));
        const F da = absLanes<K>((e - ld(R.m1 + x - 1)) - ld(R.p1 + x + 1));
        const F db = absLanes<K>((e - ld(R.m1 + x + 1)) - ld(R.p1 + x - 1));
        const F h2 = absLanes<K>((e - ld(R.c + x - 2)) - ld(R.c + x + 2));
        const F v2 = absLanes<K>((e - ld(R.m2 + x)) - ld(R.p2 + x));
        const F m = ((((h1 + v1) + 0.7071f * da) + 0.7071f * db) + 0.4f * h2) + 0.4f * v2;
        std::memcpy(M + x, &m, sizeof m);
        const F right = (2.0f * ld(R.c + x + 1) + ld(R.m1 + x + 1)) + ld(R.p1 + x + 1);
        const F left = (2.0f * ld(R.c + x - 1) + ld(R.m1 + x - 1)) + ld(R.p1 + x - 1);
        const F sx = right - left;
        const F down = (2.0f * ld(R.p1 + x) + ld(R.p1 + x - 1)) + ld(R.p1 + x + 1);
        const F up = (2.0f * ld(R.m1 + x) + ld(R.m1 + x - 1)) + ld(R.m1 + x + 1);
        const F sy = down - up;
        const F g = sqrtLanes<K>(sx * sx + sy * sy) * 0.25f;
        std::memcpy(G + x, &g, sizeof g);
    }
    focusEnergyRange(R, M, G, n, x, n);
}

template <int K>
void focusScoreRowLanes(const float* M, const float* G, const float* Gb, float* D, int32_t n) {
    using F = typename FocusLanes<K>::F;
    int32_t x = 0;
    for (; x + K <= n; x += K) {
        const F m = focusLoad<K>(M + x), gb = focusLoad<K>(Gb + x);
        const F q = m / (focusLoad<K>(G + x) + 0.008f);
        const F v = ((q + 0.5f) * (m * m)) / ((gb * 6.0f) * gb + 1.0f);
        const F d = sqrtLanes<K>(v + 1e-8f) * v;
        std::memcpy(D + x, &d, sizeof d);
    }
    focusScoreRange(M, G, Gb, D, x, n);
}

}  // namespace

}  // namespace tv::kernels
