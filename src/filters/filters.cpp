// Filters. blur5: T(x) = r(x)*0.375 + ((r(x-2) + r(x+2))*0.0625 + (r(x-1) + r(x+1))*0.25), rows then columns.
// boxMean: double running sums, horizontal stores sum / count, vertical stores sum * (1 / count).
// guidedFilter: He, Sun and Tang, "Guided Image Filtering" (ECCV 2010), with clipped box means.
#include "filters/filters.h"

#include <algorithm>
#include <cmath>
#include <functional>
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

namespace {

// Where the horizontal pass reads rows y .. y + count - 1 of its source: straight from an image, or formed in
// scratch (count rows, width apart).
using SourceRows = std::function<const float*(int32_t y, int32_t count, std::vector<float>& scratch)>;

// The box mean in bands of output rows: the horizontal means of the rows a band needs are formed into a ring
// of rows, then each thread carries the vertical sums of its columns through the band. Every row's horizontal
// sum runs from its first sample and every column's vertical sum from its first row, as in one whole pass,
// so neither the bands nor the thread count change a bit; only the ring, not a whole image, is held. The
// means go to out (w x h), or, when out is null, row piece by row piece through a scratch row to take.
void boxMeanOfRows(int32_t w, int32_t h, int32_t radius, const SourceRows& sourceRows, float* out,
                   const BoxMeanRows& take) {
    // Rows are formed in groups of kGroup, the most any table takes at once, so that only the last rows of
    // the image go through the scalar kernel; the ring holds a band, the window around it and one group.
    constexpr int32_t kBand = 512, kGroup = 16;
    const int32_t rx = std::min(w - 1, radius), ry = std::min(h - 1, radius);
    const kernels::FilterKernels& k = table();
    const int32_t capacity = std::min(h, (kBand + 2 * ry + 2 * kGroup) / kGroup * kGroup);
    FloatBuffer ring(size_t(capacity) * w);
    auto ringRow = [&](int32_t y) { return &ring[size_t(y % capacity) * w]; };
    int32_t formed = 0;  // horizontal means of rows [0, formed) have been formed
    auto formRowsBelow = [&](int32_t end) {
        end = std::min((end + kGroup - 1) / kGroup * kGroup, h);
        if (end <= formed) return;
        const int32_t first = formed;
        ParallelRows((end - first + kGroup - 1) / kGroup, [&](int32_t a, int32_t b) {
            std::vector<float> scratch;
            const int32_t last = std::min(first + b * kGroup, end);
            for (int32_t y = first + a * kGroup; y < last;) {
                const int32_t run = std::min(last - y, capacity - y % capacity);  // up to the ring's end
                k.boxRows(sourceRows(y, run, scratch), ringRow(y), w, run, rx);
                y += run;
            }
        });
        formed = end;
    };
    std::vector<double> sums(w, 0.0);
    formRowsBelow(ry + 1);
    ParallelRows(w, [&](int32_t x0, int32_t x1) {
        for (int32_t i = 0; i <= ry; ++i) k.boxColumns(nullptr, 0.0, nullptr, ringRow(i) + x0, &sums[x0], x1 - x0);
    });
    for (int32_t y0 = 0; y0 < h; y0 += kBand) {
        const int32_t y1 = std::min(y0 + kBand, h);
        formRowsBelow(y1 + ry + 1);
        ParallelRows(w, [&](int32_t x0, int32_t x1) {
            std::vector<float> scratch(out ? 0 : size_t(x1 - x0));
            for (int32_t y = y0; y < y1; ++y) {
                const float* leaving = y - ry >= 0 ? ringRow(y - ry) + x0 : nullptr;
                const float* entering = y + ry + 1 < h ? ringRow(y + ry + 1) + x0 : nullptr;
                const int32_t count = std::min(h - 1, y + ry) - std::max(0, y - ry) + 1;
                float* means = out ? out + size_t(y) * w + x0 : scratch.data();
                k.boxColumns(means, 1.0 / count, leaving, entering, &sums[x0], x1 - x0);
                if (!out) take(y, x0, x1, means);
            }
        });
    }
}

SourceRows rowsOf(const GrayImage& source) {
    return [&source](int32_t y, int32_t, std::vector<float>&) { return &source.data[size_t(y) * source.width]; };
}

SourceRows productRowsOf(const GrayImage& a, const GrayImage& b) {
    return [&a, &b](int32_t y, int32_t count, std::vector<float>& scratch) {
        scratch.resize(size_t(count) * a.width);
        const size_t first = size_t(y) * a.width;
        for (size_t i = 0; i < scratch.size(); ++i) scratch[i] = a.data[first + i] * b.data[first + i];
        return scratch.data();
    };
}

// Whether the box mean of a w x h image is the image itself.
bool boxMeanIsIdentity(int32_t w, int32_t h, int32_t radius) { return radius <= 0 || (w == 1 && h == 1); }

GrayImage boxMeanImage(int32_t w, int32_t h, int32_t radius, const SourceRows& sourceRows) {
    GrayImage out = GrayImage::uninitialized(w, h);
    if (w > 0 && h > 0) boxMeanOfRows(w, h, radius, sourceRows, out.data.data(), nullptr);
    return out;
}

// The box mean's rows handed to take, whole rows where the mean is the image itself.
void takeBoxMeanRows(int32_t w, int32_t h, int32_t radius, const SourceRows& sourceRows, const BoxMeanRows& take) {
    if (w <= 0 || h <= 0) return;
    if (!boxMeanIsIdentity(w, h, radius)) return boxMeanOfRows(w, h, radius, sourceRows, nullptr, take);
    std::vector<float> scratch;
    for (int32_t y = 0; y < h; ++y) take(y, 0, w, sourceRows(y, 1, scratch));
}

}  // namespace

GrayImage boxMean(const GrayImage& source, int32_t radius) {
    const int32_t w = source.width, h = source.height;
    if (boxMeanIsIdentity(w, h, radius) || w <= 0 || h <= 0 || source.data.empty()) return source;
    return boxMeanImage(w, h, radius, rowsOf(source));
}

void boxMeanRows(const GrayImage& source, int32_t radius, const BoxMeanRows& take) {
    if (!source.data.empty()) takeBoxMeanRows(source.width, source.height, radius, rowsOf(source), take);
}

GrayImage boxMeanOfProduct(const GrayImage& a, const GrayImage& b, int32_t radius) {
    const int32_t w = a.width, h = a.height;
    if (boxMeanIsIdentity(w, h, radius) || w <= 0 || h <= 0 || a.data.empty()) {
        GrayImage product = GrayImage::uninitialized(w, h);
        for (size_t i = 0; i < product.data.size(); ++i) product.data[i] = a.data[i] * b.data[i];
        return product;
    }
    return boxMeanImage(w, h, radius, productRowsOf(a, b));
}

GrayImage expandBilinear(const GrayImage& source, int32_t width, int32_t height) {
    const int32_t ws = source.width, hs = source.height;
    const auto expandRow = table().expandRow;
    GrayImage out = GrayImage::uninitialized(width, height);
    ParallelRows(height, [&](int32_t y0, int32_t y1) {
        for (int32_t y = y0; y < y1; ++y) {
            const float s = 0.5f * static_cast<float>(y);
            const int32_t i0 = std::min(std::max(static_cast<int32_t>(std::floor(s)), 0), hs - 1);
            const int32_t i1 = std::min(i0 + 1, hs - 1);
            expandRow(&source.data[size_t(i0) * ws], &source.data[size_t(i1) * ws], s - static_cast<float>(i0),
                      &out.data[size_t(y) * width], width, ws);
        }
    });
    return out;
}

GrayImage guidedFilter(const GrayImage& guide, GrayImage input, int32_t radius, float eps) {
    const int32_t w = input.width, h = input.height;
    if (radius <= 0 || w <= 0 || h <= 0 || input.data.empty() || guide.width != w || guide.height != h ||
        guide.data.empty())
        return input;
    // The input's means first, so it can go; the products I*I and I*p are formed row by row inside the box
    // means. The coefficients a and b then take the places of cov(I, p) and mean(p), each row as soon as its
    // mean of I*I is formed, and the output takes the place of mean(a), each row as soon as its mean of b is
    // formed: neither of those two means is ever stored whole.
    GrayImage mp = boxMean(input, radius);
    GrayImage a = boxMeanOfProduct(guide, input, radius);
    input.release();
    GrayImage mI = boxMean(guide, radius);
    GrayImage& b = mp;
    takeBoxMeanRows(w, h, radius, productRowsOf(guide, guide),
                    [&](int32_t y, int32_t x0, int32_t x1, const float* cII) {
                        for (size_t i = size_t(y) * w + x0, j = 0; j < size_t(x1 - x0); ++i, ++j) {
                            float var = cII[j] - mI.data[i] * mI.data[i];
                            if (!(var > 0.0f)) var = 0.0f;
                            const float ai = (a.data[i] - mI.data[i] * mp.data[i]) / (var + eps);
                            a.data[i] = ai;
                            b.data[i] = mp.data[i] - ai * mI.data[i];
                        }
                    });
    mI.release();
    GrayImage ma = boxMean(a, radius);
    a.release();
    boxMeanRows(b, radius, [&](int32_t y, int32_t x0, int32_t x1, const float* mb) {
        for (size_t i = size_t(y) * w + x0, j = 0; j < size_t(x1 - x0); ++i, ++j)
            ma.data[i] = ma.data[i] * guide.data[i] + mb[j];
    });
    return ma;
}

}  // namespace tv
