// The motion estimate's kernels (the coarse search's sums, the grid points' terms and their sums) written once with
// the compiler's vector types and compiled once per instruction set (each file that includes this header gets its own
// copy: everything here has internal linkage, and it calls nothing of the standard library, so no symbol built for a
// wider instruction set can be shared with code that runs without it). N points of a row side by side (in the coarse
// search, N shifts of one point), one per lane, each with the scalar kernel's operations in its order; the reads of
// the second image are gathers. Lanes whose point does not enter read at a safe position instead, and their entries
// are marked unused.
#pragma once

#include <cstdint>
#include <cstring>

#include "align/motion_kernels.h"

#if defined(__AVX2__) || defined(__AVX512F__)
#include <immintrin.h>
#endif

namespace tv::kernels {

namespace {

template <int N>
struct MotionLanes {
    typedef float F __attribute__((vector_size(4 * N)));
    typedef int32_t I __attribute__((vector_size(4 * N)));
    typedef float H __attribute__((vector_size(2 * N)));   // half the lanes
    typedef double D __attribute__((vector_size(4 * N)));  // those as doubles
};

// base[index] for every lane.
template <int N>
[[gnu::always_inline]] inline typename MotionLanes<N>::F gatherLanes(const float* base,
                                                                     typename MotionLanes<N>::I index) {
#if defined(__AVX512F__)
    if constexpr (N == 16)  // the masked form: the plain one reads an undefined register (a false warning)
        return (typename MotionLanes<N>::F)_mm512_mask_i32gather_ps(_mm512_setzero_ps(), __mmask16(0xFFFF),
                                                                    (__m512i)index, base, 4);
#endif
#if defined(__AVX2__)
    if constexpr (N == 8) return (typename MotionLanes<N>::F)_mm256_i32gather_ps(base, (__m256i)index, 4);
#endif
    typename MotionLanes<N>::F v;
    for (int l = 0; l < N; ++l) v[l] = base[index[l]];
    return v;
}

// The bilinear value from the taps top left, top right, bottom left and bottom right of fractions fx, fy.
template <typename F>
[[gnu::always_inline]] inline F bilinearOfTaps(F t0, F t1, F b0, F b1, F fx, F fy) {
    const F top = t0 * (1.0f - fx) + t1 * fx;
    const F bottom = b0 * (1.0f - fx) + b1 * fx;
    return bottom * fy + top * (1.0f - fy);
}

// The bilinear read of image (rows of width samples) at positions whose 2 x 2 taps lie inside.
template <int N>
[[gnu::always_inline]] inline typename MotionLanes<N>::F bilinearLanes(const float* image, int32_t width,
                                                                       typename MotionLanes<N>::F x,
                                                                       typename MotionLanes<N>::F y) {
    using F = typename MotionLanes<N>::F;
    using I = typename MotionLanes<N>::I;
    const I x0 = __builtin_convertvector(x, I), y0 = __builtin_convertvector(y, I);
    const F fx = x - __builtin_convertvector(x0, F), fy = y - __builtin_convertvector(y0, F);
    const I index = y0 * width + x0;
    const F t0 = gatherLanes<N>(image, index), t1 = gatherLanes<N>(image + 1, index);
    const F b0 = gatherLanes<N>(image + width, index), b1 = gatherLanes<N>(image + width + 1, index);
    return bilinearOfTaps(t0, t1, b0, b1, fx, fy);
}

// The pairs image[index], image[index + 1] for every lane, as the first and the second of each pair.
template <int N>
[[gnu::always_inline]] inline void gatherPairs(const float* image, typename MotionLanes<N>::I index,
                                               typename MotionLanes<N>::F& first, typename MotionLanes<N>::F& second) {
    using F = typename MotionLanes<N>::F;
#if defined(__AVX512F__)
    if constexpr (N == 16) {
        const __m256i low = (__m256i)__builtin_shufflevector(index, index, 0, 1, 2, 3, 4, 5, 6, 7);
        const __m256i high = (__m256i)__builtin_shufflevector(index, index, 8, 9, 10, 11, 12, 13, 14, 15);
        const __m512d zero = _mm512_setzero_pd();
        const F a = (F)_mm512_mask_i32gather_pd(zero, __mmask8(0xFF), low, image, 4);
        const F b = (F)_mm512_mask_i32gather_pd(zero, __mmask8(0xFF), high, image, 4);
        first = __builtin_shufflevector(a, b, 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
        second = __builtin_shufflevector(a, b, 1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
        return;
    }
#endif
#if defined(__AVX2__)
    if constexpr (N == 8) {
        const __m128i low = (__m128i)__builtin_shufflevector(index, index, 0, 1, 2, 3);
        const __m128i high = (__m128i)__builtin_shufflevector(index, index, 4, 5, 6, 7);
        const __m256d zero = _mm256_setzero_pd(), all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
        const F a = (F)_mm256_mask_i32gather_pd(zero, (const double*)image, low, all, 4);
        const F b = (F)_mm256_mask_i32gather_pd(zero, (const double*)image, high, all, 4);
        first = __builtin_shufflevector(a, b, 0, 2, 4, 6, 8, 10, 12, 14);
        second = __builtin_shufflevector(a, b, 1, 3, 5, 7, 9, 11, 13, 15);
        return;
    }
#endif
    for (int l = 0; l < N; ++l) first[l] = image[index[l]], second[l] = image[index[l] + 1];
}

// The value at (x, y) and its central differences one pixel either side, read from image. Each of the five
// bilinear reads takes the taps of its own position; where, as nearly always, the positions one pixel either side
// have their origins one pixel either side of (x, y)'s origin, their taps are the twelve around it, read in six
// pairs. Positions are inside: 2 <= x < width - 3 and likewise y.
template <int N>
[[gnu::always_inline]] inline void sampleAndGradient(const float* image, int32_t width, typename MotionLanes<N>::F x,
                                                     typename MotionLanes<N>::F y, typename MotionLanes<N>::F& value,
                                                     typename MotionLanes<N>::F& gx, typename MotionLanes<N>::F& gy) {
    using F = typename MotionLanes<N>::F;
    using I = typename MotionLanes<N>::I;
    const F xl = x - 1.0f, xr = x + 1.0f, yu = y - 1.0f, yd = y + 1.0f;
    const I x0 = __builtin_convertvector(x, I), y0 = __builtin_convertvector(y, I);
    const I xl0 = __builtin_convertvector(xl, I), xr0 = __builtin_convertvector(xr, I);
    const I yu0 = __builtin_convertvector(yu, I), yd0 = __builtin_convertvector(yd, I);
    const F fx = x - __builtin_convertvector(x0, F), fy = y - __builtin_convertvector(y0, F);
    const F fxl = xl - __builtin_convertvector(xl0, F), fxr = xr - __builtin_convertvector(xr0, F);
    const F fyu = yu - __builtin_convertvector(yu0, F), fyd = yd - __builtin_convertvector(yd0, F);
    const I regular = (xl0 == x0 - 1) & (xr0 == x0 + 1) & (yu0 == y0 - 1) & (yd0 == y0 + 1);
    bool all = true;
    for (int l = 0; l < N; ++l) all = all && regular[l];
    if (all) {
        // Rows -1 .. 2 around the origin: u0 u1 / c_ c0 c1 c2 / d_ d0 d1 d2 / e0 e1 (columns -1 .. 2).
        const I at = y0 * width + x0;
        F u0, u1, c_, c0, c1, c2, d_, d0, d1, d2, e0, e1;
        gatherPairs<N>(image, at - width, u0, u1);
        gatherPairs<N>(image, at - 1, c_, c0);
        gatherPairs<N>(image, at + 1, c1, c2);
        gatherPairs<N>(image, at + width - 1, d_, d0);
        gatherPairs<N>(image, at + width + 1, d1, d2);
        gatherPairs<N>(image, at + 2 * width, e0, e1);
        value = bilinearOfTaps(c0, c1, d0, d1, fx, fy);
        gx = (bilinearOfTaps(c1, c2, d1, d2, fxr, fy) - bilinearOfTaps(c_, c0, d_, d0, fxl, fy)) * 0.5f;
        gy = (bilinearOfTaps(d0, d1, e0, e1, fx, fyd) - bilinearOfTaps(u0, u1, c0, c1, fx, fyu)) * 0.5f;
        return;
    }
    value = bilinearLanes<N>(image, width, x, y);
    gx = (bilinearLanes<N>(image, width, xr, y) - bilinearLanes<N>(image, width, xl, y)) * 0.5f;
    gy = (bilinearLanes<N>(image, width, x, yd) - bilinearLanes<N>(image, width, x, yu)) * 0.5f;
}

// Four values of N points each as the points' four values in turn: out holds point 0's four, point 1's, ...
template <int N>
[[gnu::always_inline]] inline void interleaveFour(typename MotionLanes<N>::F a, typename MotionLanes<N>::F b,
                                                  typename MotionLanes<N>::F c, typename MotionLanes<N>::F d,
                                                  typename MotionLanes<N>::F* out) {
    if constexpr (N == 16) {
        const auto ab0 = __builtin_shufflevector(a, b, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
        const auto ab1 = __builtin_shufflevector(a, b, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
        const auto cd0 = __builtin_shufflevector(c, d, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
        const auto cd1 = __builtin_shufflevector(c, d, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
        out[0] = __builtin_shufflevector(ab0, cd0, 0, 1, 16, 17, 2, 3, 18, 19, 4, 5, 20, 21, 6, 7, 22, 23);
        out[1] = __builtin_shufflevector(ab0, cd0, 8, 9, 24, 25, 10, 11, 26, 27, 12, 13, 28, 29, 14, 15, 30, 31);
        out[2] = __builtin_shufflevector(ab1, cd1, 0, 1, 16, 17, 2, 3, 18, 19, 4, 5, 20, 21, 6, 7, 22, 23);
        out[3] = __builtin_shufflevector(ab1, cd1, 8, 9, 24, 25, 10, 11, 26, 27, 12, 13, 28, 29, 14, 15, 30, 31);
    } else {
        static_assert(N == 8);
        const auto ab0 = __builtin_shufflevector(a, b, 0, 8, 1, 9, 2, 10, 3, 11);
        const auto ab1 = __builtin_shufflevector(a, b, 4, 12, 5, 13, 6, 14, 7, 15);
        const auto cd0 = __builtin_shufflevector(c, d, 0, 8, 1, 9, 2, 10, 3, 11);
        const auto cd1 = __builtin_shufflevector(c, d, 4, 12, 5, 13, 6, 14, 7, 15);
        out[0] = __builtin_shufflevector(ab0, cd0, 0, 1, 8, 9, 2, 3, 10, 11);
        out[1] = __builtin_shufflevector(ab0, cd0, 4, 5, 12, 13, 6, 7, 14, 15);
        out[2] = __builtin_shufflevector(ab1, cd1, 0, 1, 8, 9, 2, 3, 10, 11);
        out[3] = __builtin_shufflevector(ab1, cd1, 4, 5, 12, 13, 6, 7, 14, 15);
    }
}

template <int N>
void motionTermsLanes(const MotionTermsRow& row) {
    using F = typename MotionLanes<N>::F;
    using I = typename MotionLanes<N>::I;
    I lane;
    for (int l = 0; l < N; ++l) lane[l] = l;
    const float bY = row.b * row.Y, aY = row.a * row.Y, sinTY = row.sinT * row.Y, cosTY = row.cosT * row.Y;
    const float minusB = -row.b;
    const I signBit = I{} + int32_t(0x80000000u);
    const PointTermArrays& out = row.out;
    int32_t i = 0;
    for (; i + N <= row.columns; i += N) {
        const I x = row.mx + (lane + i) * row.step;
        const F X = __builtin_convertvector(x, F) - row.cx;
        const F xp = ((row.a * X - bY) + row.cx) + row.tx;
        const F yp = ((row.b * X + aY) + row.cy) + row.ty;
        I used = (xp >= 2.0f) & (xp < row.xLimit) & (yp >= 2.0f) & (yp < row.yLimit);
        const F two = F{} + 2.0f;
        const F xs = used ? xp : two, ys = used ? yp : two;
        F first;
        if (row.step == 1)
            std::memcpy(&first, row.firstRow + row.mx + i, sizeof first);
        else
            first = gatherLanes<N>(row.firstRow, x);
        F sample, gx, gy;
        sampleAndGradient<N>(row.second, row.width, xs, ys, sample, gx, gy);
        const F e = sample - first;
        const F ae = (F)((I)e & ~signBit);
        F wt;
        if (row.huber) {
            wt = ae <= 0.12f ? F{} + 1.0f : 0.12f / ae;
        } else {
            used &= ~(ae >= row.c);
            const F u = ae / row.c, v = 1.0f - u * u;
            wt = v * v;
        }
        const F J2 = gx * (minusB * X - aY) + gy * (row.a * X - bY);
        const F J3 = row.breathing ? gx * (row.cosT * X - sinTY) + gy * (row.sinT * X + cosTY) : F{};
        const I flag = used & 1;
        std::memcpy(out.e + i, &e, sizeof e);
        std::memcpy(out.wt + i, &wt, sizeof wt);
        F J[4];
        interleaveFour<N>(gx, gy, J2, J3, J);
        std::memcpy(out.J + 4 * size_t(i), J, sizeof J);
        std::memcpy(out.used + i, &flag, sizeof flag);
    }
    if (i < row.columns) motionTermsRange(row, i, row.columns);
}

// The coarse search's sums with one horizontal shift a lane, N shifts at a time from dx = -kSearchRadius, each
// lane with the scalar kernel's operations in its order. Lanes past the last shift compute a shift that was not
// asked for, at clamped positions, and are dropped. The vertical position, and so the rows read, is the same
// in every lane.
template <int N>
void searchRowLanes(const MotionSearchRow& row) {
    using F = typename MotionLanes<N>::F;
    using I = typename MotionLanes<N>::I;
    using H = typename MotionLanes<N>::H;
    using D = typename MotionLanes<N>::D;
    const int32_t w = row.width, h = row.height;
    const float right = static_cast<float>(w - 1), bottom = static_cast<float>(h - 1), dy = static_cast<float>(row.dy);
    const I lastColumn = I{} + (w - 1);
    for (int32_t first = 0; first < kSearchShifts; first += N) {
        F dx;
        for (int l = 0; l < N; ++l) dx[l] = static_cast<float>(first + l - kSearchRadius);
        D low = {}, high = {};
        for (int32_t y = row.my; y < h - row.my; y += 2) {
            float yp = row.sigma * (static_cast<float>(y) - row.cy) + row.cy + dy;
            yp = yp < 0.0f ? 0.0f : yp;
            yp = bottom < yp ? bottom : yp;
            const int32_t y0 = static_cast<int32_t>(yp), y1 = h - 1 < y0 + 1 ? h - 1 : y0 + 1;
            const F fy = F{} + (yp - static_cast<float>(y0));
            const float* r0 = row.second + size_t(y0) * w;
            const float* r1 = row.second + size_t(y1) * w;
            const float* firstRow = row.first + size_t(y) * w;
            for (int32_t x = row.mx; x < w - row.mx; x += 2) {
                F xp = (row.sigma * (static_cast<float>(x) - row.cx) + row.cx) + dx;
                xp = xp < 0.0f ? F{} : xp;
                xp = right < xp ? F{} + right : xp;
                const I x0 = __builtin_convertvector(xp, I);
                I x1 = x0 + 1;
                x1 = lastColumn < x1 ? lastColumn : x1;
                const F fx = xp - __builtin_convertvector(x0, F);
                const F value = bilinearOfTaps(gatherLanes<N>(r0, x0), gatherLanes<N>(r0, x1), gatherLanes<N>(r1, x0),
                                               gatherLanes<N>(r1, x1), fx, fy);
                const F d = (F)((I)(value - firstRow[x]) & ~(I{} + int32_t(0x80000000u)));
                const F m = 0.12f < d ? F{} + 0.12f : d;
                H lower, upper;
                if constexpr (N == 16) {
                    lower = __builtin_shufflevector(m, m, 0, 1, 2, 3, 4, 5, 6, 7);
                    upper = __builtin_shufflevector(m, m, 8, 9, 10, 11, 12, 13, 14, 15);
                } else {
                    static_assert(N == 8);
                    lower = __builtin_shufflevector(m, m, 0, 1, 2, 3);
                    upper = __builtin_shufflevector(m, m, 4, 5, 6, 7);
                }
                low += __builtin_convertvector(lower, D);
                high += __builtin_convertvector(upper, D);
            }
        }
        for (int l = 0; l < N / 2; ++l) {
            if (first + l < kSearchShifts) row.sums[first + l] = low[l];
            if (first + N / 2 + l < kSearchShifts) row.sums[first + N / 2 + l] = high[l];
        }
    }
}

// The sums with one parameter's row of A, and g, each in one vector of four doubles.
void sumTermsLanes(const PointTermArrays& terms, int64_t count, NormalSums& sums) {
    typedef float F4 __attribute__((vector_size(16)));
    typedef double D4 __attribute__((vector_size(32)));
    D4 row0 = {}, row1 = {}, row2 = {}, row3 = {}, g = {};  // kept in registers
    int64_t accepted = 0;
    for (int64_t k = 0; k < count; ++k) {
        if (!terms.used[k]) continue;
        F4 j;
        std::memcpy(&j, terms.J + 4 * k, sizeof j);
        const D4 J = __builtin_convertvector(j, D4);
        const double wd = terms.wt[k], ed = terms.e[k];
        const D4 wJ = wd * J;
        row0 += wJ[0] * J, row1 += wJ[1] * J, row2 += wJ[2] * J, row3 += wJ[3] * J;
        g += (-wd * ed) * J;
        ++accepted;
    }
    const D4 rows[4] = {row0, row1, row2, row3};
    std::memcpy(sums.A, rows, sizeof rows);
    std::memcpy(sums.g, &g, sizeof g);
    sums.accepted = accepted;
}

// The table of an instruction set whose registers hold K floats (points or shifts).
template <int K>
constexpr MotionKernels motionKernelsLanes() {
    return {.searchRow = searchRowLanes<K>, .termsRow = motionTermsLanes<K>, .sumTerms = sumTermsLanes};
}

}  // namespace

}  // namespace tv::kernels
