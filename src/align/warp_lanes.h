// The vector kernel of the general resampling, written once with the compiler's vector types and compiled
// once per instruction set (each file that includes this header gets its own copy: everything here has
// internal linkage, and it calls nothing of the standard library, so no symbol built for a wider instruction
// set can be shared with code that runs without it).
//
// Twelve Lanczos weights are formed for N output pixels at once; then the output is resampled tile by tile:
// the source pixels a tile reads are converted once into a small float buffer (clamped at the frame's edges,
// one plane per channel). N neighbouring output pixels whose taps lie in the buffer, with origins on at most
// two neighbouring rows and close enough in x, are resampled side by side, one pixel per lane; any other pixel
// on its own, its three channels side by side. Every pixel is summed with the same operations in the same
// order either way.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>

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
    typedef double D __attribute__((vector_size(8 * N)));
    typedef int64_t L __attribute__((vector_size(8 * N)));
};

inline int32_t clampInt(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// The kernel sine of M vectors, stage by stage: each evaluation is one long chain of dependent operations, and
// M of them side by side keep the processor busy while each waits for its previous step. Every lane takes the
// same operations in the same order as alone.
template <int N, int M>
[[gnu::always_inline]] inline void sineGroup(const typename Lanes<N>::F* u, typename Lanes<N>::F* s) {
    using F = typename Lanes<N>::F;
    using I = typename Lanes<N>::I;
    using U = typename Lanes<N>::U;
    I k[M];
    F kf[M], r[M], z[M], p[M];
#pragma GCC unroll 16
    for (int m = 0; m < M; ++m) k[m] = __builtin_convertvector(u[m] * kInvPi + 0.5f, I);
#pragma GCC unroll 16
    for (int m = 0; m < M; ++m) kf[m] = __builtin_convertvector(k[m], F);
#pragma GCC unroll 16
    for (int m = 0; m < M; ++m) r[m] = u[m] - kf[m] * kPiA;
#pragma GCC unroll 16
    for (int m = 0; m < M; ++m) r[m] = r[m] - kf[m] * kPiB;
#pragma GCC unroll 16
    for (int m = 0; m < M; ++m) r[m] = r[m] - kf[m] * kPiC;
#pragma GCC unroll 16
    for (int m = 0; m < M; ++m) z[m] = r[m] * r[m];
#pragma GCC unroll 16
    for (int m = 0; m < M; ++m) p[m] = kSin9 * z[m] + kSin7;
#pragma GCC unroll 16
    for (int m = 0; m < M; ++m) p[m] = p[m] * z[m] + kSin5;
#pragma GCC unroll 16
    for (int m = 0; m < M; ++m) p[m] = p[m] * z[m] + kSin3;
#pragma GCC unroll 16
    for (int m = 0; m < M; ++m) {
        const F v = r[m] + (r[m] * z[m]) * p[m];
        s[m] = (F)((U)v ^ ((U)k[m] << 31));  // negated for odd k
    }
}

// The Lanczos-3 kernel at M vectors of positions t, side by side as sineGroup.
template <int N, int M>
[[gnu::always_inline]] inline void lanczos3Group(const typename Lanes<N>::F* t, typename Lanes<N>::F* w) {
    using F = typename Lanes<N>::F;
    using I = typename Lanes<N>::I;
    F a[M], u[2 * M], s[2 * M];  // u: the M arguments, then the M thirds
#pragma GCC unroll 16
    for (int m = 0; m < M; ++m) a[m] = (F)((I)t[m] & 0x7fffffff), u[m] = a[m] * 3.1415927f;
#pragma GCC unroll 16
    for (int m = 0; m < M; ++m) u[M + m] = u[m] * 0.33333334f;
    sineGroup<N, 2 * M>(u, s);
    const F zero = {}, one = zero + 1.0f;
#pragma GCC unroll 16
    for (int m = 0; m < M; ++m) {
        const F v = (s[m] * s[M + m]) / (u[M + m] * u[m]);
        w[m] = a[m] >= 3.0f ? zero : (a[m] < 1e-6f ? one : v);
    }
}

// Weight j of lane p at w[j * N + p], for taps at f + 2 - j, normalised when their sum is not too small: for
// the fractions fx into wx and fy into wy. Their twelve kernel values are formed two at a time (four sines side
// by side), which measured faster than one at a time; six or twelve at a time run out of registers.
template <int N>
inline void tapWeightsLanes(const float* fx, const float* fy, float* wx, float* wy) {
    using F = typename Lanes<N>::F;
    using I = typename Lanes<N>::I;
    F f[2], t[12], weights[12];
    std::memcpy(&f[0], fx, sizeof(F));
    std::memcpy(&f[1], fy, sizeof(F));
    for (int32_t axis = 0; axis < 2; ++axis) {
        const F f2 = f[axis] + 2.0f;
        for (int32_t j = 0; j < 6; ++j) t[6 * axis + j] = f2 - static_cast<float>(j);
    }
#pragma GCC unroll 12
    for (int32_t g = 0; g < 12; g += 2) lanczos3Group<N, 2>(t + g, weights + g);
    for (int32_t axis = 0; axis < 2; ++axis) {
        const F* wa = weights + 6 * axis;
        float* out = axis == 0 ? wx : wy;
        F sum = {};
        for (int32_t j = 0; j < 6; ++j) sum = sum + wa[j];
        const I scale = (F)((I)sum & 0x7fffffff) > 1e-6f;
        const F inv = 1.0f / sum;
        for (int32_t j = 0; j < 6; ++j) {
            const F v = scale ? wa[j] * inv : wa[j];
            std::memcpy(out + j * N, &v, sizeof v);
        }
    }
}

inline F4 splat(float v) { return F4{v, v, v, v}; }

// Source pixels a tile reads, as float planes R, G, B of width x height; channel c of pixel (x, y) of the
// frame at c * width * height + (y - y0) * width + (x - x0), positions outside the frame holding its nearest
// edge pixel. The data holds 32 floats more than the largest planes, so a run may load whole vectors past their
// end (into lanes it does not use).
struct TileBuffer {
    int32_t x0, y0, width, height;
    bool filled;
    float* data;
};

// The taps of one output pixel: six row pointers and the float step between neighbouring columns (buffered),
// or clamped source pixels (unbuffered).
struct BufferedTaps {
    const float* first;  // tap (0, 0) of the first plane
    int32_t rowStep, planeStep;
    F4 operator()(int32_t i, int32_t j) const {
        const float* p = first + i * rowStep + j;
        return F4{p[0], p[planeStep], p[2 * planeStep], 0.0f};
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

// The held origins and fractions of M output pixels, one per lane.
template <int M>
struct PositionLanes {
    typename Lanes<M>::I x0, y0;
    typename Lanes<M>::F fx, fy;
};

// {0, 1, ..., N - 1}.
template <int N, size_t... P>
[[gnu::always_inline]] inline typename Lanes<N>::I laneIndices(std::index_sequence<P...>) {
    return typename Lanes<N>::I{static_cast<int32_t>(P)...};
}

// The lanes of a followed by those of b.
template <typename Wide, typename Half, size_t... P>
[[gnu::always_inline]] inline Wide joinLanes(Half a, Half b, std::index_sequence<P...>) {
    return __builtin_shufflevector(a, b, P...);
}

// floorPosition of output pixels x .. x + M - 1 of row y, formed M at a time with the same operations; false,
// with nothing to use, when a position lies beyond +-2^30, where it is left to floorPosition.
template <int M>
inline bool floorPositionsRun(const WarpJob& job, int32_t x, int32_t y, PositionLanes<M>& out) {
    constexpr int N = M;
    using D = typename Lanes<N>::D;
    using L = typename Lanes<N>::L;
    using F = typename Lanes<N>::F;
    using I = typename Lanes<N>::I;
    const double cx = (job.width - 1) / 2.0, cy = (job.height - 1) / 2.0;
    const double* h = job.T.h;
    // Formed in a register: lanes set one by one went through memory, and the whole vector read back there
    // waited for the separate stores to drain.
    const D X = __builtin_convertvector(x + laneIndices<N>(std::make_index_sequence<N>()), D) - cx;
    const double Y = static_cast<double>(y) - cy;
    D px = h[0] * X + h[1] * Y + h[2], py = h[3] * X + h[4] * Y + h[5];
    if (h[6] != 0.0 || h[7] != 0.0) {  // else the denominator is exactly 1, and so is its inverse
        const D d = h[6] * X + h[7] * Y + 1;
        const L invertible = (d > 1e-9) | (d < -1e-9);
        const D one = D{} + 1.0;
        const D q = invertible ? one / d : one;
        px = px * q, py = py * q;
    }
    px = px + cx, py = py + cy;
    constexpr double kLimit = 1073741824.0;
    const L inRange = (px > -kLimit) & (px < kLimit) & (py > -kLimit) & (py < kLimit);
    int64_t lanes[N], all = -1;
    std::memcpy(lanes, &inRange, sizeof lanes);
    for (int32_t p = 0; p < N; ++p) all &= lanes[p];
    if (all == 0) return false;
    // Truncation, less one where it rounded up, is the floor within the range.
    const I tx = __builtin_convertvector(px, I), ty = __builtin_convertvector(py, I);
    const D flx = __builtin_convertvector(tx, D), fly = __builtin_convertvector(ty, D);
    const D floorX = flx > px ? flx - 1.0 : flx, floorY = fly > py ? fly - 1.0 : fly;
    const I ix = __builtin_convertvector(floorX, I), iy = __builtin_convertvector(floorY, I);
    const I lo = I{} - 3, hiX = I{} + (job.width + 2), hiY = I{} + (job.height + 2);
    out.x0 = ix < lo ? lo : (ix > hiX ? hiX : ix), out.y0 = iy < lo ? lo : (iy > hiY ? hiY : iy);
    out.fx = __builtin_convertvector(px - floorX, F), out.fy = __builtin_convertvector(py - floorY, F);
    return true;
}

// floorPosition of output pixels x .. x + N - 1 of row y, as floorPositionsRun, half of them at a time: a vector
// of N doubles is twice the widest register, and the compiler would compare its lanes one by one. The halves
// are joined in registers and stored whole, so that the weights, which load the fractions whole, find them in
// one store.
template <int N>
inline bool floorPositionsLanes(const WarpJob& job, int32_t x, int32_t y, int32_t* x0, int32_t* y0, float* fx,
                                float* fy) {
    constexpr int M = N / 2;
    using F = typename Lanes<N>::F;
    using I = typename Lanes<N>::I;
    PositionLanes<M> a, b;
    if (!floorPositionsRun<M>(job, x, y, a) || !floorPositionsRun<M>(job, x + M, y, b)) return false;
    const auto all = std::make_index_sequence<N>();
    const I ix = joinLanes<I>(a.x0, b.x0, all), iy = joinLanes<I>(a.y0, b.y0, all);
    const F ffx = joinLanes<F>(a.fx, b.fx, all), ffy = joinLanes<F>(a.fy, b.fy, all);
    std::memcpy(x0, &ix, sizeof ix), std::memcpy(y0, &iy, sizeof iy);
    std::memcpy(fx, &ffx, sizeof ffx), std::memcpy(fy, &ffy, sizeof ffy);
    return true;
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
    const size_t plane = size_t(b.width) * b.height;
    for (int32_t by = 0; by < b.height; ++by) {
        const uint16_t* row = sourceRow(job, b.y0 + by);
        float* o = b.data + size_t(by) * b.width;
        if (b.x0 >= 0 && b.x0 + b.width <= W) {
            const uint16_t* p = row + size_t(b.x0) * 3;
            for (int32_t bx = 0; bx < b.width; ++bx)
                o[bx] = p[3 * bx], o[bx + plane] = p[3 * bx + 1], o[bx + 2 * plane] = p[3 * bx + 2];
            continue;
        }
        for (int32_t bx = 0; bx < b.width; ++bx) {
            const uint16_t* p = row + clampInt(b.x0 + bx, 0, W - 1) * 3;
            o[bx] = p[0], o[bx + plane] = p[1], o[bx + 2 * plane] = p[2];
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

// Lane p of the result is lane index[p] of the 2N lanes of lo followed by hi (index[p] in [0, 2N)).
template <int N>
[[gnu::always_inline]] inline typename Lanes<N>::F pickLanes(typename Lanes<N>::F lo, typename Lanes<N>::F hi,
                                                             typename Lanes<N>::I index) {
#if defined(__clang__)
    typename Lanes<N>::F picked;
    for (int32_t p = 0; p < N; ++p) picked[p] = index[p] < N ? lo[index[p]] : hi[index[p] - N];
    return picked;
#else
    return __builtin_shuffle(lo, hi, index);
#endif
}

// N output pixels side by side, one per lane, from the buffer's rows from first on (row k of the N pixels being
// buffer row k, or k + 1 in the lanes marked lower when Rows is 7), the taps of lane p at columns column[p] + j
// (N neighbouring columns when Neighbours). Each lane takes the same operations in the same order as
// resamplePixel.
template <int N, bool Neighbours, int Rows>
[[gnu::always_inline]] inline void resampleLanes(const float* first, size_t rowStep, size_t plane,
                                                 typename Lanes<N>::I column, typename Lanes<N>::I lower,
                                                 const float* wx, const float* wy, uint16_t* out) {
    using F = typename Lanes<N>::F;
    using I = typename Lanes<N>::I;
    F w[6], v[6];
#pragma GCC unroll 6
    for (int32_t j = 0; j < 6; ++j)
        std::memcpy(&w[j], wx + j * N, sizeof(F)), std::memcpy(&v[j], wy + j * N, sizeof(F));
    I q[3];
    for (int32_t c = 0; c < 3; ++c) {
        F inner[Rows], left[Rows], right[Rows];  // per row the sum and the taps at the origin's column and the next
#pragma GCC unroll 7
        for (int32_t i = 0; i < Rows; ++i) {
            const float* r = first + c * plane + i * rowStep;
            F s[6];
            if constexpr (Neighbours) {
#pragma GCC unroll 6
                for (int32_t j = 0; j < 6; ++j) std::memcpy(&s[j], r + j, sizeof(F));
            } else {
                F lo, hi;
                std::memcpy(&lo, r, sizeof lo);
                std::memcpy(&hi, r + N, sizeof hi);
#pragma GCC unroll 6
                for (int32_t j = 0; j < 6; ++j) s[j] = pickLanes<N>(lo, hi, column + j);
            }
            F sum = F{} + w[0] * s[0];
            sum = sum + w[1] * s[1];
            sum = sum + w[2] * s[2];
            sum = sum + w[3] * s[3];
            sum = sum + w[4] * s[4];
            inner[i] = sum + w[5] * s[5];
            left[i] = s[2], right[i] = s[3];
        }
        if constexpr (Rows == 7) {
#pragma GCC unroll 6
            for (int32_t i = 0; i < 6; ++i) {
                inner[i] = lower ? inner[i + 1] : inner[i];
                left[i] = lower ? left[i + 1] : left[i];
                right[i] = lower ? right[i + 1] : right[i];
            }
        }
        F u = F{} + v[0] * inner[0];
#pragma GCC unroll 5
        for (int32_t i = 1; i < 6; ++i) u = u + v[i] * inner[i];
        u = u + 0.5f;
        const F a = right[2] < left[2] ? right[2] : left[2], d = right[3] < left[3] ? right[3] : left[3];
        const F lo = d < a ? d : a;
        const F e = right[2] > left[2] ? right[2] : left[2], f = right[3] > left[3] ? right[3] : left[3];
        const F hi = f > e ? f : e;
        u = u < lo ? lo : u;
        u = u > hi ? hi : u;
        q[c] = __builtin_convertvector(u, I);
    }
    for (int32_t p = 0; p < N; ++p)
        out[3 * p] = static_cast<uint16_t>(q[0][p]), out[3 * p + 1] = static_cast<uint16_t>(q[1][p]),
                out[3 * p + 2] = static_cast<uint16_t>(q[2][p]);
}

// N output pixels side by side when all their taps lie in the filled buffer, their origins lie on one row or two
// neighbouring ones, and (unless they are N neighbouring columns) within 2N - 6 columns of each other; false,
// with nothing written, otherwise. out receives the N pixels' interleaved samples.
template <int N>
inline bool resampleRun(const TileBuffer& b, const int32_t* x0, const int32_t* y0, const float* wx, const float* wy,
                        uint16_t* out) {
    using I = typename Lanes<N>::I;
    if (!b.filled) return false;
    int32_t xmin = x0[0], xmax = x0[0], ymin = y0[0], ymax = y0[0];
    for (int32_t p = 1; p < N; ++p) {
        xmin = x0[p] < xmin ? x0[p] : xmin, xmax = x0[p] > xmax ? x0[p] : xmax;
        ymin = y0[p] < ymin ? y0[p] : ymin, ymax = y0[p] > ymax ? y0[p] : ymax;
    }
    if (xmin - 2 < b.x0 || xmax + 3 >= b.x0 + b.width || ymin - 2 < b.y0 || ymax + 3 >= b.y0 + b.height ||
        ymax - ymin > 1)
        return false;
    I column, lower;  // each lane's origin column from xmin; -1 where its origin is one row below ymin
    bool neighbours = true;
    for (int32_t p = 0; p < N; ++p) {
        column[p] = x0[p] - xmin, lower[p] = y0[p] > ymin ? -1 : 0;
        neighbours = neighbours && column[p] == p;
    }
    if (!neighbours && (N < 8 || xmax - xmin > 2 * N - 6)) return false;
    const size_t rowStep = size_t(b.width), plane = size_t(b.width) * b.height;
    const float* first = b.data + size_t(ymin - 2 - b.y0) * b.width + (xmin - 2 - b.x0);
    const bool twoRows = ymax > ymin;
    if (neighbours && !twoRows) resampleLanes<N, true, 6>(first, rowStep, plane, column, lower, wx, wy, out);
    if (neighbours && twoRows) resampleLanes<N, true, 7>(first, rowStep, plane, column, lower, wx, wy, out);
    if (!neighbours && !twoRows) resampleLanes<N, false, 6>(first, rowStep, plane, column, lower, wx, wy, out);
    if (!neighbours && twoRows) resampleLanes<N, false, 7>(first, rowStep, plane, column, lower, wx, wy, out);
    return true;
}

template <int N>
void warpJobLanes(const WarpJob& job) {
    alignas(64) float buffer[kBufferWidth * kBufferHeight * 3 + 32];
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
                    if (!floorPositionsLanes<N>(job, x, y, x0, y0, fx, fy))
                        for (int32_t p = 0; p < N; ++p) floorPosition(job, x + p, y, x0[p], y0[p], fx[p], fy[p]);
                    tapWeightsLanes<N>(fx, fy, wx, wy);
                    if (resampleRun<N>(tile, x0, y0, wx, wy, outputAt(job, x, y))) continue;
                    for (int32_t p = 0; p < N; ++p) {
                        uint16_t* o = outputAt(job, x + p, y);
                        if (tile.filled && x0[p] - 2 >= tile.x0 && x0[p] + 3 < tile.x0 + tile.width &&
                            y0[p] - 2 >= tile.y0 && y0[p] + 3 < tile.y0 + tile.height) {
                            const BufferedTaps taps{
                                tile.data + (size_t(y0[p] - 2 - tile.y0) * tile.width + (x0[p] - 2 - tile.x0)),
                                tile.width, tile.width * tile.height};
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

// The table of an instruction set whose registers hold K floats (output pixels' weights).
template <int K>
constexpr WarpKernels warpKernelsLanes() {
    return {.warp = warpJobLanes<K>};
}

}  // namespace
}  // namespace tv::kernels
