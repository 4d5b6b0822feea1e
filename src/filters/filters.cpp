// Filters. blur5: T(x) = r(x)*0.375 + ((r(x-2) + r(x+2))*0.0625 + (r(x-1) + r(x+1))*0.25), rows then columns.
// boxMean: double running sums, horizontal stores sum / count, vertical stores sum * (1 / count).
// guidedFilter: He, Sun and Tang, "Guided Image Filtering" (ECCV 2010), with clipped box means.
#include "filters/filters.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/parallel_rows.h"
#include "filters/filter_kernels.h"

namespace tv {

namespace {

const kernels::FilterKernels& table() { return kernels::filterKernels(simdLevel()); }

GrayImage blurRows(const GrayImage& s) {
    GrayImage t = GrayImage::uninitialized(s.width, s.height);
    const auto blur5Row = table().blur5Row;
    ParallelRows(s.height, [&](int32_t y0, int32_t y1) {
        for (int32_t y = y0; y < y1; ++y) blur5Row(&s.data[size_t(y) * s.width], &t.data[size_t(y) * s.width], s.width);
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
    const auto blur5Columns = table().blur5Columns;
    ParallelRows(source.height, [&](int32_t y0, int32_t y1) {
        for (int32_t y = y0; y < y1; ++y)
            blur5Columns(rowAt(t, y - 2), rowAt(t, y - 1), rowAt(t, y), rowAt(t, y + 1), rowAt(t, y + 2),
                         &out.data[size_t(y) * out.width], out.width);
    });
    return out;
}

GrayImage reduceHalf(const GrayImage& source) {
    const int32_t w = source.width, h = source.height;
    const int32_t ow = std::max((w + 1) / 2, 1), oh = std::max((h + 1) / 2, 1);
    const GrayImage t = blurRows(source);
    GrayImage out = GrayImage::uninitialized(ow, oh);
    const auto blur5Columns = table().blur5Columns;
    // Only the even rows of the vertical pass are needed; each is blurred whole, then its even columns kept.
    ParallelRows(oh, [&](int32_t y0, int32_t y1) {
        std::vector<float> row(w);
        for (int32_t oy = y0; oy < y1; ++oy) {
            const int32_t y = std::min(2 * oy, h - 1);
            blur5Columns(rowAt(t, y - 2), rowAt(t, y - 1), rowAt(t, y), rowAt(t, y + 1), rowAt(t, y + 2), row.data(),
                         w);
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
    const kernels::FilterKernels& k = table();
    GrayImage t = GrayImage::uninitialized(w, h);
    ParallelRows(h, [&](int32_t y0, int32_t y1) {
        k.boxRows(&source.data[size_t(y0) * w], &t.data[size_t(y0) * w], w, y1 - y0, rx);
    });
    GrayImage out = GrayImage::uninitialized(w, h);
    ParallelRows(w, [&](int32_t x0, int32_t x1) {
        const int32_t n = x1 - x0;
        std::vector<double> sums(n, 0.0);
        for (int32_t i = 0; i <= ry; ++i)
            k.boxColumns(nullptr, 0.0, nullptr, &t.data[size_t(i) * w + x0], sums.data(), n);
        int32_t count = ry + 1;
        for (int32_t y = 0; y < h; ++y) {
            const float* leaving = y - ry >= 0 ? &t.data[size_t(y - ry) * w + x0] : nullptr;
            const float* entering = y + ry + 1 < h ? &t.data[size_t(y + ry + 1) * w + x0] : nullptr;
            k.boxColumns(&out.data[size_t(y) * w + x0], 1.0 / count, leaving, entering, sums.data(), n);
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
