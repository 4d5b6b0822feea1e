// Focus measure and colour planes. The energy pass reads clamped neighbours: interior pixels run four at a
// time, the two pixels at each row end through the scalar kernel.
#include "fusion/focus.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/parallel_rows.h"
#include "filters/filters.h"
#include "fusion/focus_kernels.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tv {

namespace kernels {

namespace {

inline int32_t cl(int32_t i, int32_t n) { return std::min(std::max(i, 0), n - 1); }

void focusEnergyRange(const FocusRows& R, float* M, float* G, int32_t n, int32_t x0, int32_t x1) {
    for (int32_t x = x0; x < x1; ++x) {
        const int32_t l1 = cl(x - 1, n), r1 = cl(x + 1, n), l2 = cl(x - 2, n), r2 = cl(x + 2, n);
        const float e = R.c[x] + R.c[x];
        const float h1 = std::fabs((e - R.c[l1]) - R.c[r1]);
        const float v1 = std::fabs((e - R.m1[x]) - R.p1[x]);
        const float da = std::fabs((e - R.m1[l1]) - R.p1[r1]);
        const float db = std::fabs((e - R.m1[r1]) - R.p1[l1]);
        const float h2 = std::fabs((e - R.c[l2]) - R.c[r2]);
        const float v2 = std::fabs((e - R.m2[x]) - R.p2[x]);
        M[x] = ((((h1 + v1) + 0.7071f * da) + 0.7071f * db) + 0.4f * h2) + 0.4f * v2;
        const float sx = ((2.0f * R.c[r1] + R.m1[r1]) + R.p1[r1]) - ((2.0f * R.c[l1] + R.m1[l1]) + R.p1[l1]);
        const float sy = ((2.0f * R.p1[x] + R.p1[l1]) + R.p1[r1]) - ((2.0f * R.m1[x] + R.m1[l1]) + R.m1[r1]);
        G[x] = std::sqrt(sx * sx + sy * sy) * 0.25f;
    }
}

void focusScoreRange(const float* M, const float* G, const float* Gb, float* D, int32_t x0, int32_t x1) {
    for (int32_t x = x0; x < x1; ++x) {
        const float q = M[x] / (G[x] + 0.008f);
        const float v = ((q + 0.5f) * (M[x] * M[x])) / ((Gb[x] * 6.0f) * Gb[x] + 1.0f);
        D[x] = std::sqrt(v + 1e-8f) * v;
    }
}

#if defined(__SSE2__)
inline __m128 absPs(__m128 v) { return _mm_and_ps(v, _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF))); }
inline __m128 ld(const float* p) { return _mm_loadu_ps(p); }
#endif

}  // namespace

void focusEnergyRowScalar(const FocusRows& rows, float* M, float* G, int32_t n) {
    focusEnergyRange(rows, M, G, n, 0, n);
}

void focusEnergyRowVector(const FocusRows& R, float* M, float* G, int32_t n) {
    int32_t x = std::min<int32_t>(2, n);
    focusEnergyRange(R, M, G, n, 0, x);
#if defined(__SSE2__)
    const __m128 w7 = _mm_set1_ps(0.7071f), w4 = _mm_set1_ps(0.4f), two = _mm_set1_ps(2.0f), q = _mm_set1_ps(0.25f);
    for (; x + 4 <= n - 2; x += 4) {
        const __m128 c = ld(R.c + x);
        const __m128 e = _mm_add_ps(c, c);
        const __m128 h1 = absPs(_mm_sub_ps(_mm_sub_ps(e, ld(R.c + x - 1)), ld(R.c + x + 1)));
        const __m128 v1 = absPs(_mm_sub_ps(_mm_sub_ps(e, ld(R.m1 + x)), ld(R.p1 + x)));
        const __m128 da = absPs(_mm_sub_ps(_mm_sub_ps(e, ld(R.m1 + x - 1)), ld(R.p1 + x + 1)));
        const __m128 db = absPs(_mm_sub_ps(_mm_sub_ps(e, ld(R.m1 + x + 1)), ld(R.p1 + x - 1)));
        const __m128 h2 = absPs(_mm_sub_ps(_mm_sub_ps(e, ld(R.c + x - 2)), ld(R.c + x + 2)));
        const __m128 v2 = absPs(_mm_sub_ps(_mm_sub_ps(e, ld(R.m2 + x)), ld(R.p2 + x)));
        __m128 m = _mm_add_ps(_mm_add_ps(h1, v1), _mm_mul_ps(w7, da));
        m = _mm_add_ps(_mm_add_ps(m, _mm_mul_ps(w7, db)), _mm_mul_ps(w4, h2));
        _mm_storeu_ps(M + x, _mm_add_ps(m, _mm_mul_ps(w4, v2)));
        const __m128 right =
            _mm_add_ps(_mm_add_ps(_mm_mul_ps(two, ld(R.c + x + 1)), ld(R.m1 + x + 1)), ld(R.p1 + x + 1));
        const __m128 left =
            _mm_add_ps(_mm_add_ps(_mm_mul_ps(two, ld(R.c + x - 1)), ld(R.m1 + x - 1)), ld(R.p1 + x - 1));
        const __m128 sx = _mm_sub_ps(right, left);
        const __m128 down = _mm_add_ps(_mm_add_ps(_mm_mul_ps(two, ld(R.p1 + x)), ld(R.p1 + x - 1)), ld(R.p1 + x + 1));
        const __m128 up = _mm_add_ps(_mm_add_ps(_mm_mul_ps(two, ld(R.m1 + x)), ld(R.m1 + x - 1)), ld(R.m1 + x + 1));
        const __m128 sy = _mm_sub_ps(down, up);
        _mm_storeu_ps(G + x, _mm_mul_ps(_mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(sx, sx), _mm_mul_ps(sy, sy))), q));
    }
#endif
    focusEnergyRange(R, M, G, n, x, n);
}

void focusScoreRowScalar(const float* M, const float* G, const float* Gb, float* D, int32_t n) {
    focusScoreRange(M, G, Gb, D, 0, n);
}

void focusScoreRowVector(const float* M, const float* G, const float* Gb, float* D, int32_t n) {
    int32_t x = 0;
#if defined(__SSE2__)
    const __m128 k008 = _mm_set1_ps(0.008f), half = _mm_set1_ps(0.5f), six = _mm_set1_ps(6.0f), one = _mm_set1_ps(1.0f),
                 tiny = _mm_set1_ps(1e-8f);
    for (; x + 4 <= n; x += 4) {
        const __m128 m = ld(M + x), gb = ld(Gb + x);
        const __m128 q = _mm_div_ps(m, _mm_add_ps(ld(G + x), k008));
        const __m128 v = _mm_div_ps(_mm_mul_ps(_mm_add_ps(q, half), _mm_mul_ps(m, m)),
                                    _mm_add_ps(_mm_mul_ps(_mm_mul_ps(gb, six), gb), one));
        _mm_storeu_ps(D + x, _mm_mul_ps(_mm_sqrt_ps(_mm_add_ps(v, tiny)), v));
    }
#endif
    focusScoreRange(M, G, Gb, D, x, n);
}

}  // namespace kernels

GrayImage focusMeasure(const GrayImage& I, int32_t c) {
    const int32_t w = I.width, h = I.height;
    GrayImage M = GrayImage::uninitialized(w, h), G = GrayImage::uninitialized(w, h);
    auto rowAt = [&](int32_t y) { return &I.data[size_t(std::min(std::max(y, 0), h - 1)) * w]; };
    ParallelRows(h, [&](int32_t y0, int32_t y1) {
        for (int32_t y = y0; y < y1; ++y) {
            const kernels::FocusRows rows{rowAt(y - 2), rowAt(y - 1), rowAt(y), rowAt(y + 1), rowAt(y + 2)};
            kernels::focusEnergyRowVector(rows, &M.data[size_t(y) * w], &G.data[size_t(y) * w], w);
        }
    });
    GrayImage Gb = boxMean(G, std::max(2, c / 2));
    GrayImage D = GrayImage::uninitialized(w, h);
    ParallelRows(h, [&](int32_t y0, int32_t y1) {
        for (int32_t y = y0; y < y1; ++y) {
            const size_t o = size_t(y) * w;
            kernels::focusScoreRowVector(&M.data[o], &G.data[o], &Gb.data[o], &D.data[o], w);
        }
    });
    M.release(), G.release(), Gb.release();
    GrayImage E = boxMean(D, std::max(2, c));
    D.release();
    if (c >= 1) E = guidedFilter(I, E, c, 2e-4f);
    ParallelRows(h, [&](int32_t y0, int32_t y1) {
        for (size_t i = size_t(y0) * w; i < size_t(y1) * w; ++i)
            if (!(E.data[i] > 0.0f)) E.data[i] = 0.0f;
    });
    return E;
}

void splitPlanes(const Image16& source, RgbPlanes& target) {
    const int32_t w = source.width;
    ParallelRows(source.height, [&](int32_t y0, int32_t y1) {
        for (size_t i = size_t(y0) * w; i < size_t(y1) * w; ++i) {
            target.r.data[i] = static_cast<float>(source.samples[3 * i]) * kSampleScale;
            target.g.data[i] = static_cast<float>(source.samples[3 * i + 1]) * kSampleScale;
            target.b.data[i] = static_cast<float>(source.samples[3 * i + 2]) * kSampleScale;
        }
    });
}

void planesLuminance(const RgbPlanes& source, GrayImage& target) {
    const int32_t w = source.width;
    ParallelRows(source.height, [&](int32_t y0, int32_t y1) {
        for (size_t i = size_t(y0) * w; i < size_t(y1) * w; ++i)
            target.data[i] = source.b.data[i] * 0.0722f + (source.r.data[i] * 0.2126f + source.g.data[i] * 0.7152f);
    });
}

void planesToImage16(const RgbPlanes& source, Image16& target) {
    const int32_t w = source.width;
    ParallelRows(source.height, [&](int32_t y0, int32_t y1) {
        for (size_t i = size_t(y0) * w; i < size_t(y1) * w; ++i) {
            target.samples[3 * i] = toSample16(source.r.data[i]);
            target.samples[3 * i + 1] = toSample16(source.g.data[i]);
            target.samples[3 * i + 2] = toSample16(source.b.data[i]);
        }
    });
}

}  // namespace tv
