// Frame warping with the Lanczos-3 kernel, sinc(t) sinc(t / 3) over six taps per axis. The sines come from the
// engine's own single-precision routine (reduction by multiples of pi split in three parts, then an odd
// polynomial of degree 9; within about one ulp of the exact sine), which the scalar kernel here and the vector
// kernels evaluate with the same operations in the same order.
#include "align/warp.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "align/warp_kernels.h"
#include "base/parallel_rows.h"

namespace tv {
namespace {

// sin(u) for 0 <= u < 11.
inline float kernelSine(float u) {
    using namespace kernels;
    const int32_t k = static_cast<int32_t>(u * kInvPi + 0.5f);
    const float kf = static_cast<float>(k);
    float r = u - kf * kPiA;
    r = r - kf * kPiB;
    r = r - kf * kPiC;
    const float z = r * r;
    float p = kSin9 * z + kSin7;
    p = p * z + kSin5;
    p = p * z + kSin3;
    const float s = r + (r * z) * p;
    return (k & 1) ? -s : s;
}

// Six weights for the fraction f (taps at f + 2 - j), normalised when their sum is not too small.
void tapWeights(float f, float* w) {
    const float f2 = f + 2.0f;
    for (int32_t j = 0; j < 6; ++j) w[j] = lanczos3(f2 - static_cast<float>(j));
    float sum = 0.0f;
    for (int32_t j = 0; j < 6; ++j) sum = sum + w[j];
    if (std::fabs(sum) > 1e-6f) {
        const float inv = 1.0f / sum;
        for (int32_t j = 0; j < 6; ++j) w[j] = w[j] * inv;
    }
}

// Pixels of a row shifted by whole pixels: out pixel j = source column clamp(start + j, 0, W - 1).
void shiftRow(const uint16_t* source, int32_t W, int64_t start, int32_t count, uint16_t* out) {
    const int64_t first = std::clamp<int64_t>(-start, 0, count);                // these read column 0
    const int64_t end = std::clamp<int64_t>(int64_t(W) - start, first, count);  // from here column W - 1
    for (int64_t j = 0; j < first; ++j) std::memcpy(out + 3 * j, source, 6);
    if (end > first) std::memcpy(out + 3 * first, source + 3 * (start + first), size_t(end - first) * 6);
    for (int64_t j = end; j < count; ++j) std::memcpy(out + 3 * j, source + 3 * (int64_t(W) - 1), 6);
}

}  // namespace

float lanczos3(float t) {
    const float a = std::fabs(t);
    if (a < 1e-6f) return 1.0f;
    if (a >= 3.0f) return 0.0f;
    const float u = a * 3.1415927f;
    const float u3 = u * 0.33333334f;
    return kernelSine(u) * kernelSine(u3) / (u3 * u);
}

namespace kernels {

void warpPixelsScalar(const WarpJob& job, int32_t x0, int32_t y, int32_t x1) {
    const int32_t W = job.width, H = job.height;
    for (int32_t x = x0; x < x1; ++x) {
        const MappedPoint p = mapPoint(job.T, W, H, x, y);
        const double flx = std::floor(p.x), fly = std::floor(p.y);
        const int32_t sx = holdOrigin(flx, W), sy = holdOrigin(fly, H);
        float wx[6], wy[6];
        tapWeights(static_cast<float>(p.x - flx), wx);
        tapWeights(static_cast<float>(p.y - fly), wy);
        const uint16_t* rows[6];
        int32_t cols[6];
        for (int32_t i = 0; i < 6; ++i) {
            rows[i] = sourceRow(job, sy - 2 + i);
            cols[i] = std::clamp(sx - 2 + i, 0, W - 1) * 3;
        }
        uint16_t* out = outputAt(job, x, y);
        for (int32_t c = 0; c < 3; ++c) {
            float v = 0.0f;
            for (int32_t i = 0; i < 6; ++i) {
                float inner = 0.0f;
                for (int32_t j = 0; j < 6; ++j) inner = inner + wx[j] * static_cast<float>(rows[i][cols[j] + c]);
                v = v + wy[i] * inner;
            }
            v = v + 0.5f;
            const float a = rows[2][cols[2] + c], b = rows[2][cols[3] + c];
            const float d = rows[3][cols[2] + c], e = rows[3][cols[3] + c];
            const float lo = std::min(std::min(a, b), std::min(d, e)), hi = std::max(std::max(a, b), std::max(d, e));
            if (v < lo) v = lo;
            if (v > hi) v = hi;
            out[c] = static_cast<uint16_t>(static_cast<int32_t>(v));
        }
    }
}

namespace {

void warpJobScalar(const WarpJob& job) {
    for (int32_t y = job.area.y; y < job.area.y + job.area.height; ++y)
        warpPixelsScalar(job, job.area.x, y, job.area.x + job.area.width);
}

}  // namespace

const WarpKernels kWarpKernelsScalar{.warp = warpJobScalar};

const WarpKernels& warpKernels(SimdLevel level) {
    static constexpr KernelTables<WarpKernels> kTables = {&kWarpKernelsScalar, &kWarpKernelsSse2, &kWarpKernelsAvx2,
                                                          &kWarpKernelsAvx512};
    return tableAt(kTables, level);
}

}  // namespace kernels

Image16 warpFrame(const Image16& source, const FrameTransform& T) {
    return warpFrame(source, T, CropRect{0, 0, source.width, source.height});
}

Image16 warpFrame(const Image16& source, const FrameTransform& T, const CropRect& rect) {
    Image16 out;
    out.resizeForOverwrite(rect.width, rect.height);  // every pixel of the rectangle is formed
    warpRows(source, 0, source.width, source.height, T, rect, 0, rect.height, out.samples.data());
    return out;
}

namespace {

// The rows of warpRows, their ranges handed to run(rows, body) (spread over threads, or all on this one).
template <typename Run>
void warpRowsWith(const Run& run, const Image16& band, int32_t firstRow, int32_t W, int32_t H, const FrameTransform& T,
                  const CropRect& rect, int32_t y, int32_t rows, uint16_t* out) {
    if (rows <= 0 || rect.width <= 0 || band.height <= 0 || W < 1 || H < 1) return;
    const kernels::WarpJob job{band.samples.data(),
                               W,
                               H,
                               firstRow,
                               band.height,
                               T,
                               CropRect{rect.x, rect.y + y, rect.width, rows},
                               out,
                               CropRect{rect.x, rect.y + y, rect.width, rows}};
    const size_t rowSamples = size_t(rect.width) * 3;
    if (isNearIdentity(T, W, H)) {
        run(rows, [&](int32_t i0, int32_t i1) {
            for (int32_t i = i0; i < i1; ++i)
                std::memcpy(out + i * rowSamples, kernels::sourceRow(job, rect.y + y + i) + size_t(rect.x) * 3,
                            rowSamples * 2);
        });
        return;
    }
    const IntegerShift shift = isIntegerShift(T);
    if (shift.isShift) {
        run(rows, [&](int32_t i0, int32_t i1) {
            for (int32_t i = i0; i < i1; ++i) {
                const int64_t r = std::clamp<int64_t>(int64_t(rect.y) + y + i + shift.iy, 0, H - 1);
                shiftRow(kernels::sourceRow(job, static_cast<int32_t>(r)), W, int64_t(rect.x) + shift.ix, rect.width,
                         out + i * rowSamples);
            }
        });
        return;
    }
    const auto kernel = kernels::warpKernels().warp;
    run(rows, [&](int32_t i0, int32_t i1) {
        kernels::WarpJob part = job;
        part.area = CropRect{rect.x, rect.y + y + i0, rect.width, i1 - i0};
        kernel(part);
    });
}

}  // namespace

void warpRows(const Image16& band, int32_t firstRow, int32_t W, int32_t H, const FrameTransform& T,
              const CropRect& rect, int32_t y, int32_t rows, uint16_t* out) {
    warpRowsWith([](int32_t R, const RowBody& body) { ParallelRows(R, body); }, band, firstRow, W, H, T, rect, y, rows,
                 out);
}

void warpRowsHere(const Image16& band, int32_t firstRow, int32_t W, int32_t H, const FrameTransform& T,
                  const CropRect& rect, int32_t y, int32_t rows, uint16_t* out) {
    warpRowsWith([](int32_t R, const RowBody& body) { body(0, R); }, band, firstRow, W, H, T, rect, y, rows, out);
}

}  // namespace tv
