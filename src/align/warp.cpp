// Frame warping with the Lanczos-3 kernel, sinc(t) sinc(t / 3) over six taps per axis. The sines come from the
// engine's own single-precision routine (reduction by multiples of pi split in three parts, then an odd
// polynomial of degree 9; within about one ulp of the exact sine), which the scalar kernel here and the vector
// kernels evaluate with the same operations in the same order.
#include "align/warp.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "align/crop.h"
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

// Output pixel x of a row shifted by whole pixels: source column clamp(x + ix).
void shiftRow(const uint16_t* source, int32_t W, int32_t ix, uint16_t* out) {
    const int64_t first = std::clamp<int64_t>(-int64_t(ix), 0, W);       // columns before it read column 0
    const int64_t end = std::clamp<int64_t>(int64_t(W) - ix, first, W);  // columns from it read column W - 1
    for (int64_t x = 0; x < first; ++x) std::memcpy(out + 3 * x, source, 6);
    if (end > first) std::memcpy(out + 3 * first, source + 3 * (first + ix), size_t(end - first) * 6);
    for (int64_t x = end; x < W; ++x) std::memcpy(out + 3 * x, source + 3 * (int64_t(W) - 1), 6);
}

kernels::WarpJob jobFor(const Image16& source, const FrameTransform& T, const CropRect& area, const CropRect& outRect,
                        Image16& out) {
    return {source.samples.data(), source.width, source.height, T, area, out.samples.data(), outRect};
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
            rows[i] = job.source + size_t(std::clamp(sy - 2 + i, 0, H - 1)) * W * 3;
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

void warpAreaScalar(const Image16& source, const FrameTransform& T, const CropRect& area, const CropRect& outRect,
                    Image16& out) {
    const WarpJob job = jobFor(source, T, area, outRect, out);
    for (int32_t y = area.y; y < area.y + area.height; ++y) warpPixelsScalar(job, area.x, y, area.x + area.width);
}

void warpAreaSse2(const Image16& source, const FrameTransform& T, const CropRect& area, const CropRect& outRect,
                  Image16& out) {
    warpJobSse2(jobFor(source, T, area, outRect, out));
}

void warpAreaAvx2(const Image16& source, const FrameTransform& T, const CropRect& area, const CropRect& outRect,
                  Image16& out) {
    warpJobAvx2(jobFor(source, T, area, outRect, out));
}

void warpAreaAvx512(const Image16& source, const FrameTransform& T, const CropRect& area, const CropRect& outRect,
                    Image16& out) {
    warpJobAvx512(jobFor(source, T, area, outRect, out));
}

WarpKernel warpKernel(SimdLevel level) {
    switch (level) {
        case SimdLevel::Avx512:
            return warpAreaAvx512;
        case SimdLevel::Avx2:
            return warpAreaAvx2;
        case SimdLevel::Sse2:
            return warpAreaSse2;
        case SimdLevel::Scalar:
            break;
    }
    return warpAreaScalar;
}

}  // namespace kernels

Image16 warpFrame(const Image16& source, const FrameTransform& T) {
    return warpFrame(source, T, CropRect{0, 0, source.width, source.height});
}

Image16 warpFrame(const Image16& source, const FrameTransform& T, const CropRect& rect) {
    const int32_t W = source.width, H = source.height;
    const bool whole = rect.x == 0 && rect.y == 0 && rect.width == W && rect.height == H;
    if (W < 1 || H < 1 || isNearIdentity(T, W, H)) return whole ? source : cropImage(source, rect);
    const IntegerShift shift = isIntegerShift(T);
    if (shift.isShift && shift.ix == 0 && shift.iy == 0) return whole ? source : cropImage(source, rect);
    Image16 out;
    out.reset(rect.width, rect.height);
    const size_t rowSamples = size_t(rect.width) * 3;
    if (shift.isShift) {
        ParallelRows(rect.height, [&](int32_t r0, int32_t r1) {
            std::vector<uint16_t> row(size_t(W) * 3);
            for (int32_t r = r0; r < r1; ++r) {
                const int64_t sy = std::clamp<int64_t>(int64_t(rect.y + r) + shift.iy, 0, H - 1);
                uint16_t* o = out.samples.data() + r * rowSamples;
                if (whole) {
                    shiftRow(source.samples.data() + size_t(sy) * W * 3, W, shift.ix, o);
                } else {
                    shiftRow(source.samples.data() + size_t(sy) * W * 3, W, shift.ix, row.data());
                    std::memcpy(o, row.data() + size_t(rect.x) * 3, rowSamples * 2);
                }
            }
        });
        return out;
    }
    const kernels::WarpKernel kernel = kernels::warpKernel(simdLevel());
    ParallelRows(rect.height, [&](int32_t r0, int32_t r1) {
        kernel(source, T, CropRect{rect.x, rect.y + r0, rect.width, r1 - r0}, rect, out);
    });
    return out;
}

}  // namespace tv
