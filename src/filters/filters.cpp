// Filters. blur5: T(x) = r(x)*0.375 + ((r(x-2) + r(x+2))*0.0625 + (r(x-1) + r(x+1))*0.25), rows then columns.
// boxMean: double running sums, horizontal stores sum / count, vertical stores sum * (1 / count).
// guidedFilter: He, Sun and Tang, "Guided Image Filtering" (ECCV 2010), with clipped box means.
#include "filters/filters.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/parallel_rows.h"
#include "filters/filter_kernels.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tv {

namespace kernels {

namespace {
inline float tap5(float m2, float m1, float c, float p1, float p2) {
    return c * 0.375f + ((m2 + p2) * 0.0625f + (m1 + p1) * 0.25f);
}
inline int32_t clampIndex(int32_t i, int32_t n) { return std::min(std::max(i, 0), n - 1); }

void blur5RowRange(const float* r, float* out, int32_t n, int32_t x0, int32_t x1) {
    for (int32_t x = x0; x < x1; ++x)
        out[x] = tap5(r[clampIndex(x - 2, n)], r[clampIndex(x - 1, n)], r[x], r[clampIndex(x + 1, n)],
                      r[clampIndex(x + 2, n)]);
}
}  // namespace

void blur5RowScalar(const float* row, float* out, int32_t n) { blur5RowRange(row, out, n, 0, n); }

void blur5RowVector(const float* row, float* out, int32_t n) {
    int32_t x = std::min<int32_t>(2, n);
    blur5RowRange(row, out, n, 0, x);
#if defined(__SSE2__)
    const __m128 k0 = _mm_set1_ps(0.375f), k1 = _mm_set1_ps(0.25f), k2 = _mm_set1_ps(0.0625f);
    for (; x + 4 <= n - 2; x += 4) {
        const __m128 far = _mm_mul_ps(_mm_add_ps(_mm_loadu_ps(row + x - 2), _mm_loadu_ps(row + x + 2)), k2);
        const __m128 near = _mm_mul_ps(_mm_add_ps(_mm_loadu_ps(row + x - 1), _mm_loadu_ps(row + x + 1)), k1);
        _mm_storeu_ps(out + x, _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(row + x), k0), _mm_add_ps(far, near)));
    }
#endif
    blur5RowRange(row, out, n, x, n);
}

void blur5ColumnsScalar(const float* m2, const float* m1, const float* c, const float* p1, const float* p2, float* out,
                        int32_t n) {
    for (int32_t x = 0; x < n; ++x) out[x] = tap5(m2[x], m1[x], c[x], p1[x], p2[x]);
}

void blur5ColumnsVector(const float* m2, const float* m1, const float* c, const float* p1, const float* p2, float* out,
                        int32_t n) {
    int32_t x = 0;
#if defined(__SSE2__)
    const __m128 k0 = _mm_set1_ps(0.375f), k1 = _mm_set1_ps(0.25f), k2 = _mm_set1_ps(0.0625f);
    for (; x + 4 <= n; x += 4) {
        const __m128 far = _mm_mul_ps(_mm_add_ps(_mm_loadu_ps(m2 + x), _mm_loadu_ps(p2 + x)), k2);
        const __m128 near = _mm_mul_ps(_mm_add_ps(_mm_loadu_ps(m1 + x), _mm_loadu_ps(p1 + x)), k1);
        _mm_storeu_ps(out + x, _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(c + x), k0), _mm_add_ps(far, near)));
    }
#endif
    blur5ColumnsScalar(m2 + x, m1 + x, c + x, p1 + x, p2 + x, out + x, n - x);
}

namespace {
#if defined(__SSE2__)
// Two floats into the low lanes, from any address.
inline __m128 loadTwo(const float* p) { return _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))); }
#endif

inline void boxRowRange(const float* s, float* o, int32_t w, int32_t rx, double& sum, int32_t& count, int32_t x0,
                        int32_t x1) {
    for (int32_t x = x0; x < x1; ++x) {
        o[x] = static_cast<float>(sum / count);
        if (x - rx >= 0) sum -= double(s[x - rx]), --count;
        if (x + rx + 1 < w) sum += double(s[x + rx + 1]), ++count;
    }
}
}  // namespace

void boxRowScalar(const float* s, float* o, int32_t w, int32_t rx) {
    double sum = 0;
    for (int32_t i = 0; i <= rx; ++i) sum += double(s[i]);
    int32_t count = rx + 1;
    boxRowRange(s, o, w, rx, sum, count, 0, w);
}

void boxRowsPairVector(const float* s0, const float* s1, float* o0, float* o1, int32_t w, int32_t rx) {
#if defined(__SSE2__)
    // Two rows side by side in the two lanes; the count depends only on x, so both lanes share it.
    __m128d sum = _mm_setzero_pd();
    for (int32_t i = 0; i <= rx; ++i) sum = _mm_add_pd(sum, _mm_set_pd(s1[i], s0[i]));
    int32_t count = rx + 1;
    for (int32_t x = 0; x < w; ++x) {
        const __m128d mean = _mm_div_pd(sum, _mm_set1_pd(double(count)));
        const __m128 f = _mm_cvtpd_ps(mean);
        o0[x] = _mm_cvtss_f32(f);
        o1[x] = _mm_cvtss_f32(_mm_shuffle_ps(f, f, 1));
        if (x - rx >= 0) sum = _mm_sub_pd(sum, _mm_set_pd(s1[x - rx], s0[x - rx])), --count;
        if (x + rx + 1 < w) sum = _mm_add_pd(sum, _mm_set_pd(s1[x + rx + 1], s0[x + rx + 1])), ++count;
    }
#else
    boxRowScalar(s0, o0, w, rx);
    boxRowScalar(s1, o1, w, rx);
#endif
}

void boxColumnsUpdate(float* out, double inv, const float* leaving, const float* entering, double* sums, int32_t n) {
    for (int32_t j = 0; j < n; ++j) {
        if (out) out[j] = static_cast<float>(sums[j] * inv);
        if (leaving) sums[j] -= double(leaving[j]);
        if (entering) sums[j] += double(entering[j]);
    }
}

void boxColumnsVector(float* out, double inv, const float* leaving, const float* entering, double* sums, int32_t n) {
    int32_t j = 0;
#if defined(__SSE2__)
    const __m128d vinv = _mm_set1_pd(inv);
    for (; j + 2 <= n; j += 2) {
        __m128d s = _mm_loadu_pd(sums + j);
        const __m128 f = _mm_cvtpd_ps(_mm_mul_pd(s, vinv));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + j), _mm_castps_si128(f));
        if (leaving) s = _mm_sub_pd(s, _mm_cvtps_pd(loadTwo(leaving + j)));
        if (entering) s = _mm_add_pd(s, _mm_cvtps_pd(loadTwo(entering + j)));
        _mm_storeu_pd(sums + j, s);
    }
#endif
    boxColumnsUpdate(out + j, inv, leaving ? leaving + j : nullptr, entering ? entering + j : nullptr, sums + j, n - j);
}

}  // namespace kernels

namespace {

GrayImage blurRows(const GrayImage& s) {
    GrayImage t = GrayImage::uninitialized(s.width, s.height);
    ParallelRows(s.height, [&](int32_t y0, int32_t y1) {
        for (int32_t y = y0; y < y1; ++y)
            kernels::blur5RowVector(&s.data[size_t(y) * s.width], &t.data[size_t(y) * s.width], s.width);
    });
    return t;
}

const float* rowAt(const GrayImage& img, int32_t y) {
    return &img.data[size_t(std::min(std::max(y, 0), img.height - 1)) * img.width];
}

}  // namespace

GrayImage blur5(const GrayImage& source) {
    if (source.width < 1 || source.height < 1) return source;
    const GrayImage t = blurRows(source);
    GrayImage out = GrayImage::uninitialized(source.width, source.height);
    ParallelRows(source.height, [&](int32_t y0, int32_t y1) {
        for (int32_t y = y0; y < y1; ++y)
            kernels::blur5ColumnsVector(rowAt(t, y - 2), rowAt(t, y - 1), rowAt(t, y), rowAt(t, y + 1), rowAt(t, y + 2),
                                        &out.data[size_t(y) * out.width], out.width);
    });
    return out;
}

GrayImage reduceHalf(const GrayImage& source) {
    const int32_t w = source.width, h = source.height;
    const int32_t ow = std::max((w + 1) / 2, 1), oh = std::max((h + 1) / 2, 1);
    const GrayImage t = blurRows(source);
    GrayImage out = GrayImage::uninitialized(ow, oh);
    // Only the even rows of the vertical pass are needed; each is blurred whole, then its even columns kept.
    ParallelRows(oh, [&](int32_t y0, int32_t y1) {
        std::vector<float> row(w);
        for (int32_t oy = y0; oy < y1; ++oy) {
            const int32_t y = std::min(2 * oy, h - 1);
            kernels::blur5ColumnsVector(rowAt(t, y - 2), rowAt(t, y - 1), rowAt(t, y), rowAt(t, y + 1), rowAt(t, y + 2),
                                        row.data(), w);
            float* o = &out.data[size_t(oy) * ow];
            for (int32_t ox = 0; ox < ow; ++ox) o[ox] = row[std::min(2 * ox, w - 1)];
        }
    });
    return out;
}

GrayImage boxMean(const GrayImage& source, int32_t radius) {
    const int32_t w = source.width, h = source.height;
    if (radius <= 0 || w <= 0 || h <= 0 || source.data.empty() || (w == 1 && h == 1)) return source;
    const int32_t rx = std::min(w - 1, radius), ry = std::min(h - 1, radius);
    GrayImage t = GrayImage::uninitialized(w, h);
    ParallelRows(h, [&](int32_t y0, int32_t y1) {
        int32_t y = y0;
        for (; y + 2 <= y1; y += 2)
            kernels::boxRowsPairVector(&source.data[size_t(y) * w], &source.data[size_t(y + 1) * w],
                                       &t.data[size_t(y) * w], &t.data[size_t(y + 1) * w], w, rx);
        if (y < y1) kernels::boxRowScalar(&source.data[size_t(y) * w], &t.data[size_t(y) * w], w, rx);
    });
    GrayImage out = GrayImage::uninitialized(w, h);
    ParallelRows(w, [&](int32_t x0, int32_t x1) {
        const int32_t n = x1 - x0;
        std::vector<double> sums(n, 0.0);
        for (int32_t i = 0; i <= ry; ++i)
            kernels::boxColumnsUpdate(nullptr, 0.0, nullptr, &t.data[size_t(i) * w + x0], sums.data(), n);
        int32_t count = ry + 1;
        for (int32_t y = 0; y < h; ++y) {
            const float* leaving = y - ry >= 0 ? &t.data[size_t(y - ry) * w + x0] : nullptr;
            const float* entering = y + ry + 1 < h ? &t.data[size_t(y + ry + 1) * w + x0] : nullptr;
            kernels::boxColumnsVector(&out.data[size_t(y) * w + x0], 1.0 / count, leaving, entering, sums.data(), n);
            count += (entering ? 1 : 0) - (leaving ? 1 : 0);
        }
    });
    return out;
}

GrayImage expandBilinear(const GrayImage& source, int32_t width, int32_t height) {
    const int32_t ws = source.width, hs = source.height;
    struct Tap {
        int32_t i0, i1;
        float f;
    };
    auto taps = [](int32_t n, int32_t ns) {
        std::vector<Tap> t(n);
        for (int32_t d = 0; d < n; ++d) {
            const float s = 0.5f * static_cast<float>(d);
            const int32_t i0 = std::min(std::max(static_cast<int32_t>(std::floor(s)), 0), ns - 1);
            t[d] = {i0, std::min(i0 + 1, ns - 1), s - static_cast<float>(i0)};
        }
        return t;
    };
    const std::vector<Tap> tx = taps(width, ws), ty = taps(height, hs);
    GrayImage out = GrayImage::uninitialized(width, height);
    ParallelRows(height, [&](int32_t y0, int32_t y1) {
        for (int32_t y = y0; y < y1; ++y) {
            const float* r0 = &source.data[size_t(ty[y].i0) * ws];
            const float* r1 = &source.data[size_t(ty[y].i1) * ws];
            const float fy = ty[y].f, gy = 1.0f - fy;
            float* o = &out.data[size_t(y) * width];
            for (int32_t x = 0; x < width; ++x) {
                const float fx = tx[x].f, gx = 1.0f - fx;
                const int32_t a = tx[x].i0, b = tx[x].i1;
                o[x] = (gx * r1[a] + fx * r1[b]) * fy + (r0[a] * gx + r0[b] * fx) * gy;
            }
        }
    });
    return out;
}

GrayImage guidedFilter(const GrayImage& guide, const GrayImage& input, int32_t radius, float eps) {
    const int32_t w = input.width, h = input.height;
    if (radius <= 0 || w <= 0 || h <= 0 || input.data.empty() || guide.width != w || guide.height != h ||
        guide.data.empty())
        return input;
    auto perPixel = [&](auto&& fn) { forPixels(w, h, fn); };
    GrayImage mI = boxMean(guide, radius);
    GrayImage mp = boxMean(input, radius);
    GrayImage a = GrayImage::uninitialized(w, h), b = GrayImage::uninitialized(w, h);
    {
        // a and b first hold I*I and I*p, whose box means are then formed one at a time.
        perPixel([&](size_t i) {
            const float I = guide.data[i];
            a.data[i] = I * I;
            b.data[i] = I * input.data[i];
        });
        const GrayImage cII = boxMean(a, radius);
        const GrayImage cIp = boxMean(b, radius);
        perPixel([&](size_t i) {
            float var = cII.data[i] - mI.data[i] * mI.data[i];
            if (!(var > 0.0f)) var = 0.0f;
            const float ai = (cIp.data[i] - mI.data[i] * mp.data[i]) / (var + eps);
            a.data[i] = ai;
            b.data[i] = mp.data[i] - ai * mI.data[i];
        });
    }
    mI.release();
    mp.release();
    GrayImage ma = boxMean(a, radius);
    a.release();
    const GrayImage mb = boxMean(b, radius);
    b.release();
    perPixel([&](size_t i) { ma.data[i] = ma.data[i] * guide.data[i] + mb.data[i]; });
    return ma;
}

}  // namespace tv
