// Coarse-to-fine motion estimation: a pyramid of up to six levels of structure images (Sobel magnitude over
// its local mean, blurred), an exhaustive search of whole-pixel shifts and breathing scales on the coarsest
// level, then robust Gauss-Newton iterations on every level (Huber weights for two iterations, then Tukey's
// biweight with a threshold from the median residual). Geometry in single precision, normal equations in
// double, summed in a fixed order whatever the thread count.
#include "align/motion.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "align/motion_kernels.h"
#include "base/parallel_rows.h"
#include "filters/filters.h"

namespace tv {
namespace {

constexpr int32_t kMaxLevels = 6;

// Bilinear read of the w x h image with the position clamped into it.
inline float bilinear(const float* image, int32_t w, int32_t h, float x, float y) {
    x = std::min(std::max(x, 0.0f), static_cast<float>(w - 1));
    y = std::min(std::max(y, 0.0f), static_cast<float>(h - 1));
    const int32_t x0 = static_cast<int32_t>(x), y0 = static_cast<int32_t>(y);  // floor: x, y >= 0 here
    const int32_t x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
    const float fx = x - static_cast<float>(x0), fy = y - static_cast<float>(y0);
    const float* r0 = &image[size_t(y0) * w];
    const float* r1 = &image[size_t(y1) * w];
    const float top = r0[x0] * (1.0f - fx) + r0[x1] * fx;
    const float bottom = r1[x0] * (1.0f - fx) + r1[x1] * fx;
    return bottom * fy + top * (1.0f - fy);
}

inline float at(const GrayImage& I, int32_t x, int32_t y) { return I.data[size_t(y) * I.width + x]; }

// The bilinear read at a position at least 1 pixel inside the image on the left and top and 2 on the right
// and bottom, where the clamps of bilinear change nothing.
inline float bilinearInside(const float* image, int32_t width, float x, float y) {
    const int32_t x0 = static_cast<int32_t>(x), y0 = static_cast<int32_t>(y);
    const float fx = x - static_cast<float>(x0), fy = y - static_cast<float>(y0);
    const float* r0 = &image[size_t(y0) * width + x0];
    const float* r1 = r0 + width;
    const float top = r0[0] * (1.0f - fx) + r0[1] * fx;
    const float bottom = r1[0] * (1.0f - fx) + r1[1] * fx;
    return bottom * fy + top * (1.0f - fy);
}

// The structure image before its blur: G / (boxMean(G, 8) + 0.015) with G = sobelMagnitude(I), divided in G's
// own place, each part of a row as soon as its means are formed.
GrayImage contrastNormalised(const GrayImage& I) {
    GrayImage G = sobelMagnitude(I);
    const int32_t w = G.width;
    boxMeanRows(G, 8, [&](int32_t y, int32_t x0, int32_t x1, const float* M) {
        for (size_t i = size_t(y) * w + x0, j = 0; i < size_t(y) * w + x1; ++i, ++j)
            G.data[i] = G.data[i] / (M[j] + 0.015f);
    });
    return G;
}

// A pyramid level: structureImage(I) * 0.65 + I * 0.35, each row blended as its blur is formed.
GrayImage levelImage(const GrayImage& I) {
    GrayImage level = GrayImage::uninitialized(I.width, I.height);
    blur5Rows(contrastNormalised(I), [&](int32_t y, const float* S) {
        const size_t o = size_t(y) * I.width;
        for (int32_t x = 0; x < I.width; ++x) level.data[o + x] = S[x] * 0.65f + I.data[o + x] * 0.35f;
    });
    return level;
}

// Whole-pixel shifts within the search radius, and breathing scales, on the coarsest level. Sets (dx, dy) in
// level pixels and the scale; leaves the estimate untouched when the level has no room for the margins.
void coarseSearch(const GrayImage& R, const GrayImage& V, bool breathing, float& dxBest, float& dyBest,
                  float& scaleBest) {
    const int32_t w = R.width, h = R.height;
    const int32_t mx = std::max(w / 8, 4), my = std::max(h / 8, 4);
    if (my >= h - my || mx >= w - mx) return;
    using kernels::kSearchRadius, kernels::kSearchShifts;
    const int32_t scales = breathing ? 5 : 1;
    std::vector<double> costs(size_t(kSearchShifts) * kSearchShifts * size_t(scales));
    int64_t count = 0;
    for (int32_t y = my; y < h - my; y += 2) count += (w - 2 * mx + 1) / 2;
    if (count == 0) return;
    const kernels::MotionKernels& kernelTable = kernels::motionKernels();
    double sums[kSearchShifts];
    for (int32_t r = 0; r < kSearchShifts; ++r)
        for (int32_t k = 0; k < scales; ++k) {
            const int32_t dy = r - kSearchRadius, i = breathing ? k - 2 : 0;
            kernelTable.searchRow({.first = R.data.data(),
                                   .second = V.data.data(),
                                   .width = w,
                                   .height = h,
                                   .mx = mx,
                                   .my = my,
                                   .cx = static_cast<float>(w - 1) / 2.0f,
                                   .cy = static_cast<float>(h - 1) / 2.0f,
                                   .sigma = 1.0f + 0.008f * static_cast<float>(i),
                                   .dy = dy,
                                   .sums = sums});
            for (int32_t c = 0; c < kSearchShifts; ++c) {
                const int32_t dx = c - kSearchRadius;
                costs[(size_t(r) * kSearchShifts + c) * scales + k] =
                    sums[c] / static_cast<double>(count) + 1e-5 * double(dx * dx + dy * dy);
            }
        }
    // The candidates are compared in the order dy, dx, scale: among equal costs the first wins.
    double best = 1e30;
    for (int32_t r = 0; r < kSearchShifts; ++r)
        for (int32_t c = 0; c < kSearchShifts; ++c)
            for (int32_t k = 0; k < scales; ++k) {
                const double cost = costs[(size_t(r) * kSearchShifts + c) * scales + k];
                if (cost < best) {
                    best = cost;
                    dxBest = static_cast<float>(c - kSearchRadius), dyBest = static_cast<float>(r - kSearchRadius);
                    scaleBest = 1.0f + 0.008f * static_cast<float>(breathing ? k - 2 : 0);
                }
            }
}

struct Parameters {
    float s, theta, tx, ty;  // translation in this level's pixels
};

// The robust threshold from the median residual on a sparse grid; unchanged with fewer than 32 residuals.
float robustThreshold(const GrayImage& R, const GrayImage& V, const Parameters& q, float a, float b, int32_t mx,
                      int32_t my, int32_t spacing, float c, std::vector<float>& residuals) {
    const int32_t w = R.width, h = R.height;
    const float cx = static_cast<float>(w - 1) / 2.0f, cy = static_cast<float>(h - 1) / 2.0f;
    residuals.clear();
    for (int32_t y = my; y < h - my; y += spacing)
        for (int32_t x = mx; x < w - mx; x += spacing) {
            const float X = static_cast<float>(x) - cx, Y = static_cast<float>(y) - cy;
            const float xp = a * X - b * Y + cx + q.tx, yp = b * X + a * Y + cy + q.ty;
            if (!(xp >= 2.0f && xp < static_cast<float>(w - 3) && yp >= 2.0f && yp < static_cast<float>(h - 3)))
                continue;
            residuals.push_back(std::fabs(bilinearInside(V.data.data(), w, xp, yp) - at(R, x, y)));
        }
    const size_t n = residuals.size();
    if (n < 32) return c;
    std::nth_element(residuals.begin(), residuals.begin() + n / 2, residuals.end());
    const float m = residuals[n / 2];
    return std::min(0.35f, 4.685f * std::max(1.4826f * m, 0.01f));
}

// The points' terms of one iteration (see PointTermArrays) for up to `points` points of the dense grid, in grid
// order. The values share one buffer, sized once for the largest grid of an estimate; for working images of a
// megapixel or so it is large enough to come from the large-buffer cache that all threads share, not from the
// heap of one thread.
class PointTerms {
public:
    explicit PointTerms(size_t points) : points_(points), values_(6 * points), used_(points) {}
    kernels::PointTermArrays at(size_t i) {
        return {&values_[i], &values_[points_ + i], &values_[2 * points_ + 4 * i], &used_[i]};
    }

private:
    size_t points_;
    FloatBuffer values_;  // e, then wt, then J (four a point)
    std::vector<int32_t> used_;
};

// The dense grid of a level's iterations: points (mx + i step, my + r step) inside the margins mx, my, every
// second row and column on levels whose larger side is at least 1201. No points when the margins meet.
struct DenseGrid {
    int32_t mx, my, step, columns, rows;
};

DenseGrid denseGrid(int32_t w, int32_t h) {
    const int32_t mx = std::max(w / 16, 4), my = std::max(h / 16, 4);
    if (mx >= w - mx || my >= h - my) return {mx, my, 1, 0, 0};
    const int32_t step = std::max(w, h) >= 1201 ? 2 : 1;
    return {mx, my, step, (w - 2 * mx + step - 1) / step, (h - 2 * my + step - 1) / step};
}

// Robust Gauss-Newton iterations on one level; q is updated in place. The points' terms are formed in
// parallel, then summed on this thread in grid order (rows outer, columns inner), so the sums do not depend
// on the thread count.
void refineOnLevel(const GrayImage& R, const GrayImage& V, bool breathing, int32_t iterations, Parameters& q,
                   std::vector<float>& residuals, PointTerms& terms) {
    const int32_t w = R.width, h = R.height;
    const DenseGrid grid = denseGrid(w, h);
    if (grid.columns < 1 || grid.rows < 1) return;
    const int32_t mx = grid.mx, my = grid.my, step = grid.step, columns = grid.columns, rows = grid.rows;
    const int32_t spacing = std::max((w + h) / 160, step == 2 ? 8 : 4);
    const float cx = static_cast<float>(w - 1) / 2.0f, cy = static_cast<float>(h - 1) / 2.0f;
    const int32_t n = breathing ? 4 : 3;
    const size_t points = size_t(columns) * rows;
    const kernels::MotionKernels& kernelTable = kernels::motionKernels();
    float c = 0.18f;
    for (int32_t it = 0; it < iterations; ++it) {
        const float cosT = std::cos(q.theta), sinT = std::sin(q.theta);
        const float a = q.s * cosT, b = q.s * sinT;
        if (it >= 2) c = robustThreshold(R, V, q, a, b, mx, my, spacing, c, residuals);
        const kernels::MotionTermsRow job{.second = V.data.data(),
                                          .width = w,
                                          .firstRow = nullptr,  // each row's own
                                          .mx = mx,
                                          .step = step,
                                          .columns = columns,
                                          .Y = 0.0f,  // each row's own
                                          .a = a,
                                          .b = b,
                                          .cosT = cosT,
                                          .sinT = sinT,
                                          .cx = cx,
                                          .cy = cy,
                                          .tx = q.tx,
                                          .ty = q.ty,
                                          .xLimit = static_cast<float>(w - 3),
                                          .yLimit = static_cast<float>(h - 3),
                                          .huber = it < 2,
                                          .c = c,
                                          .breathing = breathing,
                                          .out = {}};  // each row's own
        ParallelRows(rows, [&](int32_t r0, int32_t r1) {
            kernels::MotionTermsRow part = job;
            for (int32_t r = r0; r < r1; ++r) {
                const int32_t y = my + r * step;
                part.firstRow = &R.data[size_t(y) * w];
                part.Y = static_cast<float>(y) - cy;
                part.out = terms.at(size_t(r) * columns);
                kernelTable.termsRow(part);
            }
        });
        kernels::NormalSums sums;
        kernelTable.sumTerms(terms.at(0), int64_t(points), sums);
        if (sums.accepted < 64) break;
        double* A = sums.A;
        const double* g = sums.g;
        double M[16], delta[4] = {};
        for (int32_t i = 0; i < n; ++i) {
            A[i * 4 + i] = A[i * 4 + i] + A[i * 4 + i] * 0.001 + 1e-5;
            for (int32_t j = 0; j < i; ++j) A[i * 4 + j] = A[j * 4 + i];
        }
        for (int32_t i = 0; i < n; ++i)
            for (int32_t j = 0; j < n; ++j) M[i * n + j] = A[i * 4 + j];
        if (!solveLinear(n, M, g, delta)) break;
        q.tx = static_cast<float>(q.tx + std::clamp(delta[0], -2.5, 2.5));
        q.ty = static_cast<float>(q.ty + std::clamp(delta[1], -2.5, 2.5));
        q.theta = static_cast<float>(std::clamp(q.theta + std::clamp(delta[2], -0.02, 0.02), -0.15, 0.15));
        q.s = breathing ? static_cast<float>(std::clamp(q.s + std::clamp(delta[3], -0.015, 0.015), 0.85, 1.18)) : 1.0f;
        if (delta[0] * delta[0] + delta[1] * delta[1] < 1e-6 && std::fabs(delta[2]) < 1e-7 &&
            std::fabs(delta[3]) < 1e-7)
            break;
    }
}

}  // namespace

namespace kernels {

void motionTermsRange(const MotionTermsRow& row, int32_t i0, int32_t i1) {
    const float a = row.a, b = row.b, Y = row.Y, cx = row.cx, cy = row.cy;
    const PointTermArrays& out = row.out;
    for (int32_t i = i0; i < i1; ++i) {
        const int32_t x = row.mx + i * row.step;
        const float X = static_cast<float>(x) - cx;
        const float xp = a * X - b * Y + cx + row.tx, yp = b * X + a * Y + cy + row.ty;
        out.used[i] = 0;
        if (!(xp >= 2.0f && xp < row.xLimit && yp >= 2.0f && yp < row.yLimit)) continue;
        // 2 <= xp < w - 3 keeps xp - 1 and xp + 1 inside, so no read here needs clamping.
        const float e = bilinearInside(row.second, row.width, xp, yp) - row.firstRow[x];
        const float ae = std::fabs(e);
        float wt;
        if (row.huber) {
            wt = ae <= 0.12f ? 1.0f : 0.12f / ae;
        } else {
            if (ae >= row.c) continue;
            const float u = ae / row.c, v = 1.0f - u * u;
            wt = v * v;
        }
        const float gx = (bilinearInside(row.second, row.width, xp + 1.0f, yp) -
                          bilinearInside(row.second, row.width, xp - 1.0f, yp)) *
                         0.5f;
        const float gy = (bilinearInside(row.second, row.width, xp, yp + 1.0f) -
                          bilinearInside(row.second, row.width, xp, yp - 1.0f)) *
                         0.5f;
        float* J = out.J + 4 * size_t(i);
        out.e[i] = e, out.wt[i] = wt, J[0] = gx, J[1] = gy;
        J[2] = gx * (-b * X - a * Y) + gy * (a * X - b * Y);
        J[3] = row.breathing ? gx * (row.cosT * X - row.sinT * Y) + gy * (row.sinT * X + row.cosT * Y) : 0.0f;
        out.used[i] = 1;
    }
}

namespace {

void termsRowScalar(const MotionTermsRow& row) { motionTermsRange(row, 0, row.columns); }

void searchRowScalar(const MotionSearchRow& row) {
    for (int32_t c = 0; c < kSearchShifts; ++c) {
        const float dx = static_cast<float>(c - kSearchRadius), dy = static_cast<float>(row.dy);
        double sum = 0;
        for (int32_t y = row.my; y < row.height - row.my; y += 2)
            for (int32_t x = row.mx; x < row.width - row.mx; x += 2) {
                // bilinear clamps the position into the image.
                const float xp = row.sigma * (static_cast<float>(x) - row.cx) + row.cx + dx;
                const float yp = row.sigma * (static_cast<float>(y) - row.cy) + row.cy + dy;
                sum += std::min(std::fabs(bilinear(row.second, row.width, row.height, xp, yp) -
                                          row.first[size_t(y) * row.width + x]),
                                0.12f);
            }
        row.sums[c] = sum;
    }
}

// Two doubles side by side: two entries of the normal equations.
typedef double D2 __attribute__((vector_size(16)));

// Two entries to a vector, only those on or above the diagonal: without wider vectors this keeps all of them
// in registers.
void sumTermsScalar(const PointTermArrays& terms, int64_t count, NormalSums& sums) {
    D2 a00 = {}, a02 = {}, a10 = {}, a12 = {}, a22 = {}, a32 = {}, g0 = {}, g2 = {};
    int64_t accepted = 0;
    for (int64_t k = 0; k < count; ++k) {
        if (!terms.used[k]) continue;
        const float* J = terms.J + 4 * k;
        const double j0 = J[0], j1 = J[1], j2 = J[2], j3 = J[3];
        const D2 J01 = {j0, j1}, J23 = {j2, j3};
        const double wd = terms.wt[k], ed = terms.e[k];
        const double w0 = wd * j0, w1 = wd * j1, w2 = wd * j2, w3 = wd * j3, we = -wd * ed;
        a00 += w0 * J01, a02 += w0 * J23, a10 += w1 * J01, a12 += w1 * J23;
        a22 += w2 * J23, a32 += w3 * J23;
        g0 += we * J01, g2 += we * J23;
        ++accepted;
    }
    const double A[16] = {a00[0], a00[1], a02[0], a02[1], 0, a10[1], a12[0], a12[1],
                          0,      0,      a22[0], a22[1], 0, 0,      0,      a32[1]};
    std::memcpy(sums.A, A, sizeof A);
    sums.g[0] = g0[0], sums.g[1] = g0[1], sums.g[2] = g2[0], sums.g[3] = g2[1];
    sums.accepted = accepted;
}

}  // namespace

const MotionKernels kMotionKernelsScalar = {
    .searchRow = searchRowScalar, .termsRow = termsRowScalar, .sumTerms = sumTermsScalar};

// SSE2 has no gathers: that level runs the scalar table.
const MotionKernels& motionKernels(SimdLevel level) {
    static constexpr KernelTables<MotionKernels> kTables = {&kMotionKernelsScalar, nullptr, &kMotionKernelsAvx2,
                                                            &kMotionKernelsAvx512};
    return tableAt(kTables, level);
}

}  // namespace kernels

GrayImage sobelMagnitude(const GrayImage& I) {
    const int32_t w = I.width, h = I.height;
    GrayImage out = GrayImage::uninitialized(w, h);
    ParallelRows(h, [&](int32_t y0, int32_t y1) {
        for (int32_t y = y0; y < y1; ++y) {
            const float* t = &I.data[size_t(std::max(y - 1, 0)) * w];
            const float* m = &I.data[size_t(y) * w];
            const float* b = &I.data[size_t(std::min(y + 1, h - 1)) * w];
            float* o = &out.data[size_t(y) * w];
            for (int32_t x = 0; x < w; ++x) {
                const int32_t xl = std::max(x - 1, 0), xr = std::min(x + 1, w - 1);
                const float gx = (b[xr] + (t[xr] + m[xr] * 2.0f)) - (b[xl] + (t[xl] + m[xl] * 2.0f));
                const float gy = (b[xr] + (b[xl] + b[x] * 2.0f)) - (t[xr] + (t[xl] + t[x] * 2.0f));
                o[x] = std::sqrt(gx * gx + gy * gy) * 0.25f;
            }
        }
    });
    return out;
}

GrayImage structureImage(const GrayImage& I) { return blur5(contrastNormalised(I)); }

bool solveLinear(int32_t n, const double* A, const double* b, double* x) {
    if (n < 1) return true;
    double m[8][9];
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = 0; j < n; ++j) m[i][j] = A[i * n + j];
        m[i][n] = b[i];
    }
    for (int32_t k = 0; k < n; ++k) {
        int32_t pivot = k;
        for (int32_t i = k + 1; i < n; ++i)
            if (std::fabs(m[i][k]) > std::fabs(m[pivot][k])) pivot = i;
        if (!(std::fabs(m[pivot][k]) >= 1e-14)) return false;
        if (pivot != k)
            for (int32_t j = 0; j <= n; ++j) std::swap(m[k][j], m[pivot][j]);
        for (int32_t i = k + 1; i < n; ++i) {
            const double f = m[i][k] / m[k][k];
            for (int32_t j = k; j <= n; ++j) m[i][j] -= f * m[k][j];
        }
    }
    for (int32_t i = n - 1; i >= 0; --i) {
        double sum = m[i][n];
        for (int32_t j = i + 1; j < n; ++j) sum -= m[i][j] * x[j];
        x[i] = sum / m[i][i];
    }
    return true;
}

MotionPyramid buildMotionPyramid(GrayImage work, bool rawFinest, const RawLevel& seen) {
    MotionPyramid p;
    p.width = work.width, p.height = work.height;
    if (work.width < 16 || work.height < 16) return p;
    GrayImage a = std::move(work);
    float lambda = 1.0f;
    while (std::max(a.width, a.height) > 2048) {
        a = reduceHalf(a);
        lambda *= 0.5f;
    }
    if (std::min(a.width, a.height) < 32) return p;
    while (true) {
        // The next image is reduced before this one is taken, so that an unfiltered finest level is the image
        // itself rather than a copy.
        const bool more = static_cast<int32_t>(p.levels.size()) + 1 < kMaxLevels && std::min(a.width, a.height) >= 64;
        GrayImage next = more ? reduceHalf(a) : GrayImage{};
        if (seen) seen(a, lambda);
        p.levels.push_back(p.levels.empty() && rawFinest ? std::move(a) : levelImage(a));
        p.scales.push_back(lambda);
        if (!more) break;
        a = std::move(next);
        lambda *= 0.5f;
        if (std::min(a.width, a.height) <= 31) break;
    }
    return p;
}

namespace {

bool comparable(const MotionPyramid& first, const MotionPyramid& second) {
    return first.width == second.width && first.height == second.height && !first.levels.empty() &&
           second.levels.size() == first.levels.size();
}

// The iterations of every level from fromLevel down to toLevel, starting from estimate.
MotionEstimate refineLevels(const MotionPyramid& first, const MotionPyramid& second, bool breathing,
                            MotionEstimate estimate, int32_t fromLevel, int32_t toLevel = 0) {
    // The translation is carried in input working pixels and converted at the start and end of each level.
    std::vector<float> residuals;
    size_t most = 0;
    for (const GrayImage& level : first.levels) {
        const DenseGrid grid = denseGrid(level.width, level.height);
        most = std::max(most, size_t(grid.columns) * size_t(grid.rows));
    }
    PointTerms terms(most);
    for (int32_t level = fromLevel; level >= toLevel; --level) {
        const float lambda = first.scales[level];
        Parameters q{estimate.s, estimate.theta, estimate.tx * lambda, estimate.ty * lambda};
        refineOnLevel(first.levels[level], second.levels[level], breathing, level == 0 ? 16 : 12, q, residuals, terms);
        estimate = {q.s, q.theta, q.tx / lambda, q.ty / lambda};
    }
    return estimate;
}

}  // namespace

MotionEstimate estimateMotion(const MotionPyramid& first, const MotionPyramid& second, bool breathing) {
    if (!comparable(first, second)) return {};
    float dx = 0, dy = 0, scale = 1;
    coarseSearch(first.levels.back(), second.levels.back(), breathing, dx, dy, scale);
    const MotionEstimate start{scale, 0.0f, dx / first.scales.back(), dy / first.scales.back()};
    return refineLevels(first, second, breathing, start, static_cast<int32_t>(first.levels.size()) - 1);
}

MotionEstimate refineMotion(const MotionPyramid& first, const MotionPyramid& second, bool breathing,
                            const MotionEstimate& start, int32_t fromLevel, int32_t toLevel) {
    if (!comparable(first, second)) return start;
    const int32_t top = static_cast<int32_t>(first.levels.size()) - 1;
    MotionEstimate begin = start;
    if (!breathing) begin.s = 1.0f;
    return refineLevels(first, second, breathing, begin, fromLevel < 0 || fromLevel > top ? top : fromLevel,
                        std::min(std::max(toLevel, 0), top));
}

double registrationScore(const GrayImage& R, const GrayImage& V, const MotionEstimate& m, float lambda) {
    const int32_t w = R.width, h = R.height;
    if (V.width != w || V.height != h || w < 8 || h < 8) return 0;
    const float cx = static_cast<float>(w - 1) / 2.0f, cy = static_cast<float>(h - 1) / 2.0f;
    const float a = m.s * std::cos(m.theta), b = m.s * std::sin(m.theta), tx = m.tx * lambda, ty = m.ty * lambda;
    const int32_t mx = std::max(w / 16, 2), my = std::max(h / 16, 2);
    // About 40000 points whatever the size, summed in grid order on this thread.
    const int32_t step = std::max(1, static_cast<int32_t>(std::sqrt(double(w) * h / 40000.0)));
    // Only the points where the first image is above its median count: where it has structure, so that a frame
    // mostly of flat background is judged by its subject, not by the noise around it.
    std::vector<float> values;
    for (int32_t y = my; y < h - my; y += step)
        for (int32_t x = mx; x < w - mx; x += step) values.push_back(at(R, x, y));
    if (values.size() < 64) return 0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    const float textured = values[values.size() / 2];
    double n = 0, sr = 0, sv = 0, srr = 0, svv = 0, srv = 0;
    for (int32_t y = my; y < h - my; y += step)
        for (int32_t x = mx; x < w - mx; x += step) {
            if (!(at(R, x, y) > textured)) continue;
            const float X = static_cast<float>(x) - cx, Y = static_cast<float>(y) - cy;
            const float xp = a * X - b * Y + cx + tx, yp = b * X + a * Y + cy + ty;
            if (!(xp >= 0.0f && xp <= static_cast<float>(w - 1) && yp >= 0.0f && yp <= static_cast<float>(h - 1)))
                continue;
            const double r = at(R, x, y), v = bilinear(V.data.data(), w, h, xp, yp);
            n += 1, sr += r, sv += v, srr += r * r, svv += v * v, srv += r * v;
        }
    if (n < 64) return 0;
    const double vr = srr - sr * sr / n, vv = svv - sv * sv / n;
    if (!(vr > 1e-12 && vv > 1e-12)) return 0;
    return (srv - sr * sv / n) / std::sqrt(vr * vv);
}

double registrationScore(const MotionPyramid& first, const MotionPyramid& second, const MotionEstimate& m,
                         int32_t level) {
    if (!comparable(first, second) || level < 0 || level >= static_cast<int32_t>(first.levels.size())) return 0;
    return registrationScore(first.levels[size_t(level)], second.levels[size_t(level)], m, first.scales[size_t(level)]);
}

GrayImage structureLevel(const GrayImage& image) { return levelImage(image); }

MotionEstimate estimateOf(const FrameTransform& T, float workScale) {
    const double* h = T.h;
    return {static_cast<float>(std::hypot(h[0], h[3])), static_cast<float>(std::atan2(h[3], h[0])),
            static_cast<float>(h[2] * workScale), static_cast<float>(h[5] * workScale)};
}

FrameTransform transformOf(const MotionEstimate& m, float workScale) {
    return workScale > 0 ? similarityTransform(m.s, m.theta, m.tx / workScale, m.ty / workScale)
                         : similarityTransform(m.s, m.theta, m.tx, m.ty);
}

MotionEstimate estimateMotion(const AlignFrame& first, const AlignFrame& second, bool breathing, bool rawFinest) {
    if (first.work.width != second.work.width || first.work.height != second.work.height) return {};
    return estimateMotion(buildMotionPyramid(first.work, rawFinest), buildMotionPyramid(second.work, rawFinest),
                          breathing);
}

}  // namespace tv
