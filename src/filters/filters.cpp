// Filters. blur5: T(x) = r(x)*0.375 + ((r(x-2) + r(x+2))*0.0625 + (r(x-1) + r(x+1))*0.25), rows then columns.
// boxMean: double running sums, horizontal stores sum / count, vertical stores sum * (1 / count).
// guidedFilter: He, Sun and Tang, "Guided Image Filtering" (ECCV 2010), with clipped box means.
#include "filters/filters.h"
#include "filters/filters_internal.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <vector>

#include "base/parallel_rows.h"
#include "filters/filter_kernels.h"

namespace tv {

namespace {

const kernels::FilterKernels& table() { return kernels::filterKernels(); }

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

// Row y of the vertical pass over t, the rows' blur, into out.
void blurColumnsRow(const GrayImage& t, int32_t y, float* out) {
    table().blur5Columns(rowAt(t, y - 2), rowAt(t, y - 1), rowAt(t, y), rowAt(t, y + 1), rowAt(t, y + 2), out, t.width);
}

}  // namespace

GrayImage blur5(const GrayImage& source) {
    if (source.width < 1 || source.height < 1) return source;
    const GrayImage t = blurRows(source);
    GrayImage out = GrayImage::uninitialized(source.width, source.height);
    ParallelRows(source.height, [&](int32_t y0, int32_t y1) {
        for (int32_t y = y0; y < y1; ++y) blurColumnsRow(t, y, &out.data[size_t(y) * out.width]);
    });
    return out;
}

void blur5Rows(const GrayImage& source, const BlurredRow& take) {
    if (source.width < 1 || source.height < 1) return;
    const GrayImage t = blurRows(source);
    ParallelRows(source.height, [&](int32_t y0, int32_t y1) {
        std::vector<float> row(size_t(source.width));
        for (int32_t y = y0; y < y1; ++y) {
            blurColumnsRow(t, y, row.data());
            take(y, row.data());
        }
    });
}

namespace {

// Where a pass reads rows y .. y + count - 1 of its source: straight from an image, or formed in scratch (count
// rows, width apart).
using SourceRows = std::function<const float*(int32_t y, int32_t count, std::vector<float>& scratch)>;

SourceRows rowsOf(const GrayImage& source) {
    return [&source](int32_t y, int32_t, std::vector<float>&) { return &source.data[size_t(y) * source.width]; };
}

// reduceHalf of the w x h image whose rows come from rows. Only the even columns of the row pass, and the even
// rows of the column pass, are kept: each is formed alone, as blur5 forms it.
GrayImage reduceHalfOf(int32_t w, int32_t h, const SourceRows& rows) {
    GrayImage t = GrayImage::uninitialized(std::max((w + 1) / 2, 1), h);
    const kernels::FilterKernels& k = table();
    ParallelRows(h, [&](int32_t y0, int32_t y1) {
        std::vector<float> scratch;
        for (int32_t y = y0; y < y1; ++y) k.blur5RowEven(rows(y, 1, scratch), &t.data[size_t(y) * t.width], w);
    });
    const int32_t ow = t.width, oh = std::max((h + 1) / 2, 1);
    GrayImage out = GrayImage::uninitialized(ow, oh);
    ParallelRows(oh, [&](int32_t y0, int32_t y1) {
        for (int32_t oy = y0; oy < y1; ++oy) {
            const int32_t y = std::min(2 * oy, h - 1);
            k.blur5Columns(rowAt(t, y - 2), rowAt(t, y - 1), rowAt(t, y), rowAt(t, y + 1), rowAt(t, y + 2),
                           &out.data[size_t(oy) * ow], ow);
        }
    });
    return out;
}

}  // namespace

GrayImage reduceHalf(const GrayImage& source) { return reduceHalfOf(source.width, source.height, rowsOf(source)); }

GrayImage reduceHalfOfRows(int32_t w, int32_t h, const RowSource& source) {
    return reduceHalfOf(w, h, [&](int32_t y, int32_t, std::vector<float>& scratch) {
        scratch.resize(size_t(w));
        source(y, scratch.data());
        return static_cast<const float*>(scratch.data());
    });
}

namespace {

// The rows a box mean works in (its ring), kept from one box mean to the next.
// Freed and taken again many times a frame amid image-sized buffers, they would split kept image buffers in
// the large-buffer cache, whose pieces then grow again into fresh, cleared pages every frame. One set of rows
// serves one box mean at a time; another box mean running meanwhile gets rows of its own. The set is the
// process's, not a job's: a process runs one job, and like the large-buffer cache it comes from it lives until
// the process ends.
class KeptRows {
public:
    explicit KeptRows(size_t size) {
        {
            std::lock_guard<std::mutex> hold(lock());
            if (!kept().empty()) buffer_.swap(kept());
        }
        if (buffer_.size() < size) {
            // The smaller buffer goes before the larger one is taken, not after, so the two are never held at once.
            FloatBuffer().swap(buffer_);
            buffer_.resize(size);
        }
    }
    ~KeptRows() {
        std::lock_guard<std::mutex> hold(lock());
        if (buffer_.size() > kept().size()) kept().swap(buffer_);
    }
    KeptRows(const KeptRows&) = delete;
    KeptRows& operator=(const KeptRows&) = delete;
    float* data() { return buffer_.data(); }

private:
    static std::mutex& lock() {
        static std::mutex* m = new std::mutex;
        return *m;
    }
    static FloatBuffer& kept() {
        static FloatBuffer* k = new FloatBuffer;  // never destroyed, as the buffer cache it comes from
        return *k;
    }
    FloatBuffer buffer_;
};

// Takes the box means of several sources at row y, columns [x0, x1): means[s] holds those of source s, from
// column x0 on.
using TakeMeans = std::function<void(int32_t y, int32_t x0, int32_t x1, const float* const* means)>;

constexpr size_t kMostSources = 2;

// The box means of up to kMostSources sources of one size in bands of output rows: the horizontal means of the
// rows a band needs are formed into a ring of rows per source, then each thread carries the vertical sums of
// its columns through the band. Every row's horizontal sum runs from its first sample and every column's
// vertical sum from its first row, as in one whole pass, so neither the bands, the thread count nor the other
// sources change a bit; only the rings, not whole images, are held. The means go to outs (w x h each), or,
// when outs is null, each thread hands take the means of its columns of a row as soon as it has formed them,
// while they are still in its cache. By the time row y of the means is stored or taken, rows up to y of the
// sources have been read for good: an out, or take, may overwrite them.
void boxMeansOfRows(int32_t w, int32_t h, int32_t radius, const std::vector<SourceRows>& sources, float* const* outs,
                    const TakeMeans& take) {
    // Rows are formed in groups of kGroup, the most any table takes at once, so that only the last rows of
    // the image go through the scalar kernel; the ring holds a band, the window around it and one group.
    constexpr int32_t kBand = 512, kGroup = 16;
    const int32_t rx = std::min(w - 1, radius), ry = std::min(h - 1, radius);
    const kernels::FilterKernels& k = table();
    const size_t n = sources.size();
    const int32_t capacity = std::min(h, (kBand + 2 * ry + 2 * kGroup) / kGroup * kGroup);
    const size_t perSource = size_t(capacity) * w;
    KeptRows rows(n * perSource);
    auto ringRow = [&](size_t s, int32_t y) { return rows.data() + s * perSource + size_t(y % capacity) * w; };
    int32_t formed = 0;  // horizontal means of rows [0, formed) have been formed
    auto formRowsBelow = [&](int32_t end) {
        end = std::min((end + kGroup - 1) / kGroup * kGroup, h);
        if (end <= formed) return;
        const int32_t first = formed;
        ParallelRows((end - first + kGroup - 1) / kGroup, [&](int32_t a, int32_t b) {
            std::vector<float> scratch;
            const int32_t last = std::min(first + b * kGroup, end);
            // A group of rows of every source at a time: a source formed from another's rows (a product) then
            // reads them while they are still in cache, and its scratch stays there.
            for (int32_t y = first + a * kGroup; y < last; y += kGroup) {
                const int32_t run = std::min(last - y, kGroup);  // the ring holds whole groups
                for (size_t s = 0; s < n; ++s) k.boxRows(sources[s](y, run, scratch), ringRow(s, y), w, run, rx);
            }
        });
        formed = end;
    };
    std::vector<std::vector<double>> sums(n, std::vector<double>(w, 0.0));
    for (int32_t y0 = 0; y0 < h; y0 += kBand) {
        const int32_t y1 = std::min(y0 + kBand, h);
        formRowsBelow(y1 + ry + 1);  // the first band's rows fit the ring without wrapping onto row 0
        ParallelRows(w, [&](int32_t x0, int32_t x1) {
            std::vector<float> taken(outs ? 0 : n * size_t(x1 - x0));
            if (y0 == 0)  // the sums start with the rows above and at the first row's window
                for (size_t s = 0; s < n; ++s)
                    for (int32_t i = 0; i <= ry; ++i)
                        k.boxColumns(nullptr, 0.0, nullptr, ringRow(s, i) + x0, &sums[s][x0], x1 - x0, false);
            for (int32_t y = y0; y < y1; ++y) {
                const double inv = 1.0 / (std::min(h - 1, y + ry) - std::max(0, y - ry) + 1);
                float* means[kMostSources];
                for (size_t s = 0; s < n; ++s) {
                    const float* leaving = y - ry >= 0 ? ringRow(s, y - ry) + x0 : nullptr;
                    const float* entering = y + ry + 1 < h ? ringRow(s, y + ry + 1) + x0 : nullptr;
                    // Whole images are stored around the caches; a taker's means stay in cache for it.
                    means[s] = outs ? outs[s] + size_t(y) * w + x0 : taken.data() + s * size_t(x1 - x0);
                    k.boxColumns(means[s], inv, leaving, entering, &sums[s][x0], x1 - x0, outs != nullptr);
                }
                if (!outs) take(y, x0, x1, means);
            }
        });
    }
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

// The box means of the sources (w x h, w and h at least 1) into outs, one w x h image each; an out may be the
// image a source reads.
void boxMeansInto(int32_t w, int32_t h, int32_t radius, const std::vector<SourceRows>& sources,
                  std::initializer_list<float*> outs) {
    if (!boxMeanIsIdentity(w, h, radius)) return boxMeansOfRows(w, h, radius, sources, outs.begin(), nullptr);
    std::vector<float> scratch;
    for (size_t s = 0; s < sources.size(); ++s)
        for (int32_t y = 0; y < h; ++y) {
            const float* row = sources[s](y, 1, scratch);
            float* out = outs.begin()[s] + size_t(y) * w;
            if (row != out) std::copy_n(row, w, out);
        }
}

// The box means of the sources handed to take (w and h at least 1), row by row where a mean is its source;
// take may overwrite the rows of the sources it gets.
void takeBoxMeans(int32_t w, int32_t h, int32_t radius, const std::vector<SourceRows>& sources, const TakeMeans& take) {
    if (!boxMeanIsIdentity(w, h, radius)) return boxMeansOfRows(w, h, radius, sources, nullptr, take);
    std::vector<std::vector<float>> scratch(sources.size());
    for (int32_t y = 0; y < h; ++y) {
        const float* means[kMostSources];
        for (size_t s = 0; s < sources.size(); ++s) means[s] = sources[s](y, 1, scratch[s]);
        take(y, 0, w, means);
    }
}

}  // namespace

GrayImage boxMean(const GrayImage& source, int32_t radius) {
    const int32_t w = source.width, h = source.height;
    if (boxMeanIsIdentity(w, h, radius) || w <= 0 || h <= 0 || source.data.empty()) return source;
    GrayImage out = GrayImage::uninitialized(w, h);
    boxMeansInto(w, h, radius, {rowsOf(source)}, {out.data.data()});
    return out;
}

void boxMeanRows(const GrayImage& source, int32_t radius, const BoxMeanRows& take) {
    if (source.width <= 0 || source.height <= 0 || source.data.empty()) return;
    takeBoxMeans(source.width, source.height, radius, {rowsOf(source)},
                 [&](int32_t y, int32_t x0, int32_t x1, const float* const* means) { take(y, x0, x1, means[0]); });
}

GrayImage detail::boxMeanOfProduct(const GrayImage& a, const GrayImage& b, int32_t radius) {
    const int32_t w = a.width, h = a.height;
    if (w <= 0 || h <= 0 || a.data.empty()) return GrayImage::uninitialized(w, h);
    GrayImage out = GrayImage::uninitialized(w, h);
    boxMeansInto(w, h, radius, {productRowsOf(a, b)}, {out.data.data()});
    return out;
}

namespace {

// Row y of the bilinear expansion of source to width samples, into out.
void expandRowOf(const GrayImage& source, int32_t y, float* out, int32_t width) {
    const int32_t ws = source.width, hs = source.height;
    const float s = 0.5f * static_cast<float>(y);
    const int32_t i0 = std::min(std::max(static_cast<int32_t>(std::floor(s)), 0), hs - 1);
    const int32_t i1 = std::min(i0 + 1, hs - 1);
    table().expandRow(&source.data[size_t(i0) * ws], &source.data[size_t(i1) * ws], s - static_cast<float>(i0), out,
                      width, ws);
}

}  // namespace

GrayImage expandBilinear(const GrayImage& source, int32_t width, int32_t height) {
    GrayImage out = GrayImage::uninitialized(width, height);
    ParallelRows(height, [&](int32_t y0, int32_t y1) {
        for (int32_t y = y0; y < y1; ++y) expandRowOf(source, y, &out.data[size_t(y) * width], width);
    });
    return out;
}

void expandBilinearRows(const GrayImage& source, int32_t width, int32_t height, const ExpandedRow& take) {
    ParallelRows(height, [&](int32_t y0, int32_t y1) {
        std::vector<float> row(size_t(std::max(width, 0)));
        for (int32_t y = y0; y < y1; ++y) {
            expandRowOf(source, y, row.data(), width);
            take(y, row.data());
        }
    });
}

GrayImage guidedFilter(const GrayImage& guide, GrayImage input, int32_t radius, float eps, bool zeroUnlessPositive) {
    const int32_t w = input.width, h = input.height;
    auto finish = [zeroUnlessPositive](float v) { return zeroUnlessPositive && !(v > 0.0f) ? 0.0f : v; };
    if (radius <= 0 || w <= 0 || h <= 0 || input.data.empty() || guide.width != w || guide.height != h ||
        guide.data.empty()) {
        if (zeroUnlessPositive)
            ParallelRows(h, [&](int32_t y0, int32_t y1) {
                for (size_t i = size_t(y0) * w; i < size_t(y1) * w; ++i) input.data[i] = finish(input.data[i]);
            });
        return input;
    }
    // The input's two means first, in one pass, mean(p) in the input's place (each band of rows once the input's
    // rows are read for good); the products I*I and I*p are formed row by row inside the box means. The
    // coefficients a and b then take the places of cov(I, p) and mean(p), each row as soon as its means of I
    // and I*I are formed, and the output takes the place of a, each row as soon as its means of a and b are
    // formed: none of mean(I), mean(I*I), mean(a) and mean(b) is ever stored whole.
    GrayImage a = GrayImage::uninitialized(w, h);
    boxMeansInto(w, h, radius, {rowsOf(input), productRowsOf(guide, input)}, {input.data.data(), a.data.data()});
    GrayImage mp = std::move(input);
    GrayImage& b = mp;
    takeBoxMeans(w, h, radius, {rowsOf(guide), productRowsOf(guide, guide)},
                 [&](int32_t y, int32_t x0, int32_t x1, const float* const* m) {
                     const float* const mI = m[0];
                     const float* const cII = m[1];
                     for (size_t i = size_t(y) * w + x0, j = 0; i < size_t(y) * w + x1; ++i, ++j) {
                         float var = cII[j] - mI[j] * mI[j];
                         if (!(var > 0.0f)) var = 0.0f;
                         const float ai = (a.data[i] - mI[j] * mp.data[i]) / (var + eps);
                         a.data[i] = ai;
                         b.data[i] = mp.data[i] - ai * mI[j];
                     }
                 });
    takeBoxMeans(w, h, radius, {rowsOf(a), rowsOf(b)}, [&](int32_t y, int32_t x0, int32_t x1, const float* const* m) {
        for (size_t i = size_t(y) * w + x0, j = 0; i < size_t(y) * w + x1; ++i, ++j)
            a.data[i] = finish(m[0][j] * guide.data[i] + m[1][j]);
    });
    return a;
}

}  // namespace tv
