// The vector kernel of the general resampling, written once with the compiler's vector types and compiled
// once per instruction set (each file that includes this header gets its own copy: everything here has
// internal linkage, and it calls nothing of the standard library, so no symbol built for a wider instruction
// set can be shared with code that runs without it).
//
// Twelve Lanczos weights are formed for N output pixels at once; then the output is resampled tile by tile:
// the source pixels a tile reads are converted once into a small float buffer (clamped at the frame's edges,
// four floats a pixel), and each pixel's 36 taps are summed with its three channels side by side.
#pragma once

#include <cstdint>
#include <cstring>

#include "align/transform.h"
#include "align/warp_kernels.h"

namespace tv::kernels {

namespace {

constexpr int32_t kTileWidth = 64, kTileHeight = 32;
constexpr int32_t kBufferWidth = 128, kBufferHeight = 80;  // source pixels a tile may read through the buffer

typedef float F4 __attribute__((vector_size(16)));
typedef int32_t I4 __attribute__((vector_size(16)));

template <int N>
struct Lanes {
    typedef float F __attribute__((vector_size(4 * N)));
    typedef int32_t I __attribute__((vector_size(4 * N)));
    typedef uint32_t U __attribute__((vector_size(4 * N)));
};

inline int32_t clampInt(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

template <int N>
inline typename Lanes<N>::F sineLanes(typename Lanes<N>::F u) {
    using F = typename Lanes<N>::F;
    using I = typename Lanes<N>::I;
    using U = typename Lanes<N>::U;
    const I k = __builtin_convertvector(u * kInvPi + 0.5f, I);
    const F kf = __builtin_convertvector(k, F);
    F r = u - kf * kPiA;
    r = r - kf * kPiB;
    r = r - kf * kPiC;
    const F z = r * r;
    F p = kSin9 * z + kSin7;
    p = p * z + kSin5;
    p = p * z + kSin3;
    const F s = r + (r * z) * p;
    return (F)((U)s ^ ((U)k << 31));  // negated for odd k
}

template <int N>
inline typename Lanes<N>::F lanczos3Lanes(typename Lanes<N>::F t) {
    using F = typename Lanes<N>::F;
    using I = typename Lanes<N>::I;
    const F a = (F)((I)t & 0x7fffffff);
    const F u = a * 3.1415927f;
    const F u3 = u * 0.33333334f;
    const F w = (sineLanes<N>(u) * sineLanes<N>(u3)) / (u3 * u);
    const F zero = {}, one = zero + 1.0f;
    return a >= 3.0f ? zero : (a < 1e-6f ? one : w);
}

// Weight j of lane p at w[j * N + p], for taps at f + 2 - j, normalised when their sum is not too small.
template <int N>
inline void tapWeightsLanes(const float* fractions, float* w) {
    using F = typename Lanes<N>::F;
    using I = typename Lanes<N>::I;
    F f;
    std::memcpy(&f, fractions, sizeof f);
    const F f2 = f + 2.0f;
    F weights[6];
    for (int32_t j = 0; j < 6; ++j) weights[j] = lanczos3Lanes<N>(f2 - static_cast<float>(j));
    F sum = {};
    for (int32_t j = 0; j < 6; ++j) sum = sum + weights[j];
    const I scale = (F)((I)sum & 0x7fffffff) > 1e-6f;
    const F inv = 1.0f / sum;
    for (int32_t j = 0; j < 6; ++j) {
        const F v = scale ? weights[j] * inv : weights[j];
        std::memcpy(w + j * N, &v, sizeof v);
    }
}

inline F4 splat(float v) { return F4{v, v, v, v}; }

// Source pixels a tile reads, as floats R, G, B, 0 per pixel; pixel (x, y) of the frame at
// ((y - y0) * width + (x - x0)) * 4, positions outside the frame holding its nearest edge pixel.
struct TileBuffer {
    int32_t x0, y0, width, height;
    bool filled;
    float* data;
};

// The taps of one output pixel: six row pointers and the float step between neighbouring columns (buffered),
// or clamped source pixels (unbuffered).
struct BufferedTaps {
    const float* first;  // tap (0, 0)
    int32_t rowStep;
    F4 operator()(int32_t i, int32_t j) const {
        F4 v;
        std::memcpy(&v, first + i * rowStep + j * 4, sizeof v);
        return v;
    }
};

struct SourceTaps {
    const uint16_t* rows[6];
    int32_t cols[6];
    F4 operator()(int32_t i, int32_t j) const {
        const uint16_t* p = rows[i] + cols[j];
        return F4{static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2]), 0.0f};
    }
};

template <typename Taps>
inline F4 rowSum(const Taps& taps, int32_t i, const F4* w, F4* middle) {
    const F4 s0 = taps(i, 0), s1 = taps(i, 1), s2 = taps(i, 2), s3 = taps(i, 3), s4 = taps(i, 4), s5 = taps(i, 5);
    middle[0] = s2, middle[1] = s3;
    F4 inner = F4{} + w[0] * s0;
    inner = inner + w[1] * s1;
    inner = inner + w[2] * s2;
    inner = inner + w[3] * s3;
    inner = inner + w[4] * s4;
    return inner + w[5] * s5;
}

inline F4 minLanes(F4 a, F4 b) { return b < a ? b : a; }
inline F4 maxLanes(F4 a, F4 b) { return b > a ? b : a; }

// One output pixel: wx and wy step by stride between taps.
template <typename Taps>
inline void resamplePixel(const Taps& taps, const float* wx, const float* wy, int32_t stride, uint16_t* out) {
    const F4 w[6] = {splat(wx[0]),          splat(wx[stride]),     splat(wx[2 * stride]),
                     splat(wx[3 * stride]), splat(wx[4 * stride]), splat(wx[5 * stride])};
    F4 near[4], unused[2];
    F4 v = F4{} + splat(wy[0]) * rowSum(taps, 0, w, unused);
    v = v + splat(wy[stride]) * rowSum(taps, 1, w, unused);
    v = v + splat(wy[2 * stride]) * rowSum(taps, 2, w, near);
    v = v + splat(wy[3 * stride]) * rowSum(taps, 3, w, near + 2);
    v = v + splat(wy[4 * stride]) * rowSum(taps, 4, w, unused);
    v = v + splat(wy[5 * stride]) * rowSum(taps, 5, w, unused);
    v = v + 0.5f;
    const F4 lo = minLanes(minLanes(near[0], near[1]), minLanes(near[2], near[3]));
    const F4 hi = maxLanes(maxLanes(near[0], near[1]), maxLanes(near[2], near[3]));
    v = v < lo ? lo : v;
    v = v > hi ? hi : v;
    const I4 q = __builtin_convertvector(v, I4);
    out[0] = static_cast<uint16_t>(q[0]);
    out[1] = static_cast<uint16_t>(q[1]);
    out[2] = static_cast<uint16_t>(q[2]);
}

inline void floorPosition(const WarpJob& job, int32_t x, int32_t y, int32_t& x0, int32_t& y0, float& fx, float& fy) {
    const MappedPoint p = mapPoint(job.T, job.width, job.height, x, y);
    const double flx = __builtin_floor(p.x), fly = __builtin_floor(p.y);
    x0 = holdOrigin(flx, job.width), y0 = holdOrigin(fly, job.height);
    fx = static_cast<float>(p.x - flx), fy = static_cast<float>(p.y - fly);
}

// Fills the buffer with the source pixels the output tile [tx0, tx1) x [ty0, ty1) reads, found from the held
// origins of its corners (extremes of an affine map, or of a projective one whose denominator keeps its sign
// over the tile) with one pixel to spare. Left unfilled when the tile reads more than the buffer holds.
inline void fillTile(const WarpJob& job, int32_t tx0, int32_t ty0, int32_t tx1, int32_t ty1, TileBuffer& b) {
    b.filled = false;
    const double* h = job.T.h;
    const double cx = (job.width - 1) / 2.0, cy = (job.height - 1) / 2.0;
    int32_t minX = 0, maxX = 0, minY = 0, maxY = 0;
    bool first = true, positive = false, negative = false;
    for (int32_t corner = 0; corner < 4; ++corner) {
        const int32_t x = (corner & 1) ? tx1 - 1 : tx0, y = (corner & 2) ? ty1 - 1 : ty0;
        const double d = h[6] * (x - cx) + h[7] * (y - cy) + 1;
        positive = positive || d > 1e-9, negative = negative || d < -1e-9;
        if (!(d > 1e-9 || d < -1e-9)) return;
        int32_t x0, y0;
        float fx, fy;
        floorPosition(job, x, y, x0, y0, fx, fy);
        minX = first || x0 < minX ? x0 : minX, maxX = first || x0 > maxX ? x0 : maxX;
        minY = first || y0 < minY ? y0 : minY, maxY = first || y0 > maxY ? y0 : maxY;
        first = false;
    }
    if (positive && negative) return;
    b.x0 = minX - 3, b.y0 = minY - 3;
    b.width = maxX + 4 - b.x0 + 1, b.height = maxY + 4 - b.y0 + 1;
    if (b.width > kBufferWidth || b.height > kBufferHeight) return;
    const int32_t W = job.width;
    for (int32_t by = 0; by < b.height; ++by) {
        const uint16_t* row = sourceRow(job, b.y0 + by);
        float* o = b.data + size_t(by) * b.width * 4;
        for (int32_t bx = 0; bx < b.width; ++bx) {
            const uint16_t* p = row + clampInt(b.x0 + bx, 0, W - 1) * 3;
            o[4 * bx] = p[0], o[4 * bx + 1] = p[1], o[4 * bx + 2] = p[2], o[4 * bx + 3] = 0.0f;
        }
    }
    b.filled = true;
}

inline SourceTaps sourceTaps(const WarpJob& job, int32_t x0, int32_t y0) {
    SourceTaps taps;
    for (int32_t i = 0; i < 6; ++i) {
        taps.rows[i] = sourceRow(job, y0 - 2 + i);
        taps.cols[i] = clampInt(x0 - 2 + i, 0, job.width - 1) * 3;
    }
    return taps;
}

template <int N>
void warpJobLanes(const WarpJob& job) {
    alignas(64) float buffer[kBufferWidth * kBufferHeight * 4];
    TileBuffer tile{0, 0, 0, 0, false, buffer};
    const CropRect& a = job.area;
    for (int32_t ty0 = a.y; ty0 < a.y + a.height; ty0 += kTileHeight) {
        const int32_t ty1 = ty0 + kTileHeight < a.y + a.height ? ty0 + kTileHeight : a.y + a.height;
        for (int32_t tx0 = a.x; tx0 < a.x + a.width; tx0 += kTileWidth) {
            const int32_t tx1 = tx0 + kTileWidth < a.x + a.width ? tx0 + kTileWidth : a.x + a.width;
            fillTile(job, tx0, ty0, tx1, ty1, tile);
            for (int32_t y = ty0; y < ty1; ++y) {
                int32_t x = tx0;
                for (; x + N <= tx1; x += N) {
                    alignas(64) float fx[N], fy[N], wx[6 * N], wy[6 * N];
                    int32_t x0[N], y0[N];
                    for (int32_t p = 0; p < N; ++p) floorPosition(job, x + p, y, x0[p], y0[p], fx[p], fy[p]);
                    tapWeightsLanes<N>(fx, wx);
                    tapWeightsLanes<N>(fy, wy);
                    for (int32_t p = 0; p < N; ++p) {
                        uint16_t* o = outputAt(job, x + p, y);
                        if (tile.filled && x0[p] - 2 >= tile.x0 && x0[p] + 3 < tile.x0 + tile.width &&
                            y0[p] - 2 >= tile.y0 && y0[p] + 3 < tile.y0 + tile.height) {
                            const BufferedTaps taps{
                                tile.data + (size_t(y0[p] - 2 - tile.y0) * tile.width + (x0[p] - 2 - tile.x0)) * 4,
                                tile.width * 4};
                            resamplePixel(taps, wx + p, wy + p, N, o);
                        } else {
                            resamplePixel(sourceTaps(job, x0[p], y0[p]), wx + p, wy + p, N, o);
                        }
                    }
                }
                if (x < tx1) warpPixelsScalar(job, x, y, tx1);
            }
        }
    }
}

}  // namespace
}  // namespace tv::kernels
