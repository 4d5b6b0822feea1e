// The filter kernels written once with the compiler's vector types and compiled once per instruction set (each
// file that includes this header gets its own copy: everything here has internal linkage and calls nothing of
// the standard library, so no symbol built for a wider instruction set is shared with code that runs without
// it). The scalar twins are here too; every vector kernel does per lane exactly what its twin does per sample.
//
// The horizontal box mean keeps one running sum per row, so its lanes are rows: K rows are read K samples at a
// time, transposed in registers so that each vector holds one column of the K rows, summed, and transposed back.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "filters/filter_kernels.h"

namespace tv::kernels {

namespace {

inline int32_t clampIndex(int32_t i, int32_t n) { return i < 0 ? 0 : (i > n - 1 ? n - 1 : i); }

inline float tap5(float m2, float m1, float c, float p1, float p2) {
    return c * 0.375f + ((m2 + p2) * 0.0625f + (m1 + p1) * 0.25f);
}

void blur5RowRange(const float* r, float* out, int32_t n, int32_t x0, int32_t x1) {
    for (int32_t x = x0; x < x1; ++x)
        out[x] = tap5(r[clampIndex(x - 2, n)], r[clampIndex(x - 1, n)], r[x], r[clampIndex(x + 1, n)],
                      r[clampIndex(x + 2, n)]);
}

[[maybe_unused]] void blur5RowScalar(const float* row, float* out, int32_t n) { blur5RowRange(row, out, n, 0, n); }

void blur5RowEvenRange(const float* r, float* out, int32_t n, int32_t i0, int32_t i1) {
    for (int32_t i = i0; i < i1; ++i) {
        const int32_t x = 2 * i;
        out[i] = tap5(r[clampIndex(x - 2, n)], r[clampIndex(x - 1, n)], r[x], r[clampIndex(x + 1, n)],
                      r[clampIndex(x + 2, n)]);
    }
}

[[maybe_unused]] void blur5RowEvenScalar(const float* row, float* out, int32_t n) {
    blur5RowEvenRange(row, out, n, 0, (n + 1) / 2);
}

void blur5ColumnsScalar(const float* m2, const float* m1, const float* c, const float* p1, const float* p2, float* out,
                        int32_t n) {
    for (int32_t x = 0; x < n; ++x) out[x] = tap5(m2[x], m1[x], c[x], p1[x], p2[x]);
}

// Running double sum of one row: each output is sum / count, then the leaving sample is taken off and the
// entering one added.
void boxRowScalar(const float* s, float* o, int32_t w, int32_t rx) {
    double sum = 0;
    for (int32_t i = 0; i <= rx; ++i) sum += double(s[i]);
    int32_t count = rx + 1;
    for (int32_t x = 0; x < w; ++x) {
        o[x] = static_cast<float>(sum / count);
        if (x - rx >= 0) sum -= double(s[x - rx]), --count;
        if (x + rx + 1 < w) sum += double(s[x + rx + 1]), ++count;
    }
}

void boxRowsScalar(const float* source, float* out, int32_t w, int32_t rows, int32_t rx) {
    for (int32_t r = 0; r < rows; ++r) boxRowScalar(source + size_t(r) * w, out + size_t(r) * w, w, rx);
}

void boxColumnsScalar(float* out, double inv, const float* leaving, const float* entering, double* sums, int32_t n,
                      bool) {
    for (int32_t j = 0; j < n; ++j) {
        if (out) out[j] = static_cast<float>(sums[j] * inv);
        if (leaving) sums[j] -= double(leaving[j]);
        if (entering) sums[j] += double(entering[j]);
    }
}

// The two source samples and the weight of output position d of a bilinear expansion by two: the source is
// sampled at d / 2, clamped into [0, ns - 1].
struct ExpandTap {
    int32_t i0, i1;
    float f;
};
inline ExpandTap expandTap(int32_t d, int32_t ns) {
    const float s = 0.5f * static_cast<float>(d);
    const float fl = __builtin_floorf(s);
    const int32_t i0 = clampIndex(static_cast<int32_t>(fl), ns);
    return {i0, i0 + 1 < ns ? i0 + 1 : ns - 1, s - static_cast<float>(i0)};
}

// Output positions [x0, x1) of one expanded row between source rows r0 (weight 1 - fy) and r1 (weight fy).
void expandRowRange(const float* r0, const float* r1, float fy, float* out, int32_t ns, int32_t x0, int32_t x1) {
    const float gy = 1.0f - fy;
    for (int32_t x = x0; x < x1; ++x) {
        const ExpandTap t = expandTap(x, ns);
        const float fx = t.f, gx = 1.0f - fx;
        out[x] = (gx * r1[t.i0] + fx * r1[t.i1]) * fy + (r0[t.i0] * gx + r0[t.i1] * fx) * gy;
    }
}

[[maybe_unused]] void expandRowScalar(const float* r0, const float* r1, float fy, float* out, int32_t width,
                                      int32_t ns) {
    expandRowRange(r0, r1, fy, out, ns, 0, width);
}

template <int K>
struct FilterLanes {
    typedef float F __attribute__((vector_size(4 * K)));
    typedef double D __attribute__((vector_size(8 * K)));
};

template <typename V>
[[gnu::always_inline]] inline V loadLanes(const void* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename V>
[[gnu::always_inline]] inline void storeLanes(void* p, const V& v) {
    std::memcpy(p, &v, sizeof v);
}

// Whether streamLanes can store vectors of V around the caches (to an address aligned to their size).
template <typename V>
constexpr bool kStreamable =
#if defined(__SSE__)
    sizeof(V) == 16 || sizeof(V) == 32;
#else
    false;
#endif

// Stores v to p around the caches where kStreamable<V> (p then aligned to the vector's size), else as storeLanes
// does.
template <typename V>
[[gnu::always_inline]] inline void streamLanes(float* p, const V& v) {
#if defined(__SSE__) && defined(__clang__)
    if constexpr (sizeof(V) == 16 || sizeof(V) == 32) return __builtin_nontemporal_store(v, reinterpret_cast<V*>(p));
#elif defined(__SSE__)
    if constexpr (sizeof(V) == 16) return __builtin_ia32_movntps(p, v);
    if constexpr (sizeof(V) == 32) return __builtin_ia32_movntps256(p, v);
#endif
    storeLanes(p, v);
}

template <int K>
void blur5RowLanes(const float* row, float* out, int32_t n) {
    using F = typename FilterLanes<K>::F;
    int32_t x = n < 2 ? n : 2;
    blur5RowRange(row, out, n, 0, x);
    for (; x + K <= n - 2; x += K) {
        const F far = (loadLanes<F>(row + x - 2) + loadLanes<F>(row + x + 2)) * 0.0625f;
        const F near = (loadLanes<F>(row + x - 1) + loadLanes<F>(row + x + 1)) * 0.25f;
        storeLanes(out + x, loadLanes<F>(row + x) * 0.375f + (far + near));
    }
    blur5RowRange(row, out, n, x, n);
}

// Lanes First, First + 2, First + 4, ... of two vectors of K floats one after the other.
template <int K, int First, int... I>
[[gnu::always_inline]] inline typename FilterLanes<K>::F everyOtherLane(typename FilterLanes<K>::F a,
                                                                        typename FilterLanes<K>::F b,
                                                                        std::integer_sequence<int, I...>) {
    return __builtin_shufflevector(a, b, (First + 2 * I)...);
}

// The even lanes (First 0) or odd lanes (First 1) of two vectors of K floats one after the other, in the order
// that inPickedOrder undoes. Eight lanes are picked within each 128-bit half (a0 a2 b0 b2 a4 a6 b4 b6: outputs
// 0, 1, 4, 5, 2, 3, 6, 7), so that one shuffle across the halves at the end replaces one for every pick (such a
// shuffle costs several in-half ones on some processors); other widths are picked in order.
template <int K, int First>
[[gnu::always_inline]] inline typename FilterLanes<K>::F pickLanes(typename FilterLanes<K>::F a,
                                                                   typename FilterLanes<K>::F b) {
    if constexpr (K == 8)
        return __builtin_shufflevector(a, b, First, First + 2, First + 8, First + 10, First + 4, First + 6, First + 12,
                                       First + 14);
    else
        return everyOtherLane<K, First>(a, b, std::make_integer_sequence<int, K>{});
}

template <int K>
[[gnu::always_inline]] inline typename FilterLanes<K>::F inPickedOrder(typename FilterLanes<K>::F v) {
    if constexpr (K == 8)
        return __builtin_shufflevector(v, v, 0, 1, 4, 5, 2, 3, 6, 7);
    else
        return v;
}

// K outputs at a time from the samples 2i - 2 .. 2i + 2K + 1, split into their even and odd lanes.
template <int K>
void blur5RowEvenLanes(const float* row, float* out, int32_t n) {
    using F = typename FilterLanes<K>::F;
    const int32_t count = (n + 1) / 2;
    int32_t i = count < 1 ? count : 1;  // the first output reaches past the row's start
    blur5RowEvenRange(row, out, n, 0, i);
    for (; 2 * i + 2 * K + 2 <= n; i += K) {
        const float* r = row + 2 * i;
        const F a = loadLanes<F>(r - 2), b = loadLanes<F>(r - 2 + K);
        const F c = loadLanes<F>(r), d = loadLanes<F>(r + K);
        const F e = loadLanes<F>(r + 2), f = loadLanes<F>(r + 2 + K);
        const F far = (pickLanes<K, 0>(a, b) + pickLanes<K, 0>(e, f)) * 0.0625f;
        const F near = (pickLanes<K, 1>(a, b) + pickLanes<K, 1>(c, d)) * 0.25f;
        storeLanes(out + i, inPickedOrder<K>(pickLanes<K, 0>(c, d) * 0.375f + (far + near)));
    }
    blur5RowEvenRange(row, out, n, i, count);
}

template <int K>
void blur5ColumnsLanes(const float* m2, const float* m1, const float* c, const float* p1, const float* p2, float* out,
                       int32_t n) {
    using F = typename FilterLanes<K>::F;
    int32_t x = 0;
    for (; x + K <= n; x += K) {
        const F far = (loadLanes<F>(m2 + x) + loadLanes<F>(p2 + x)) * 0.0625f;
        const F near = (loadLanes<F>(m1 + x) + loadLanes<F>(p1 + x)) * 0.25f;
        storeLanes(out + x, loadLanes<F>(c + x) * 0.375f + (far + near));
    }
    blur5ColumnsScalar(m2 + x, m1 + x, c + x, p1 + x, p2 + x, out + x, n - x);
}

// Output rows that are not read before many more have been written (streamed: a whole image) are stored around
// the caches from the first aligned sample on. The columns before it, and those after the last whole vector,
// are taken as one vector each, the first and the last K columns, formed from the sums as they stand before the
// loop changes any and stored after it: where they overlap the loop's columns, or each other, they store the
// same values.
template <int K>
void boxColumnsLanes(float* out, double inv, const float* leaving, const float* entering, double* sums, int32_t n,
                     bool streamed) {
    using F = typename FilterLanes<K>::F;
    using D = typename FilterLanes<K>::D;
    if (n < K) return boxColumnsScalar(out, inv, leaving, entering, sums, n, streamed);
    // The means of K columns from their sums, and the sums moved on by a row.
    auto form = [&](int32_t j, D& s, F& means) {
        s = loadLanes<D>(sums + j);
        means = __builtin_convertvector(s * inv, F);
        if (leaving) s = s - __builtin_convertvector(loadLanes<F>(leaving + j), D);
        if (entering) s = s + __builtin_convertvector(loadLanes<F>(entering + j), D);
    };
    int32_t j = 0;
    bool stream = out && streamed && kStreamable<F>;
    if (stream) {
        const uintptr_t misaligned = reinterpret_cast<uintptr_t>(out) % sizeof(F);
        j = int32_t((sizeof(F) - misaligned) % sizeof(F) / sizeof(float));
        if (j + K > n) stream = false, j = 0;  // no aligned vector: plain stores from the first column
    }
    const bool head = j > 0, tail = (n - j) % K != 0;
    D headSums{}, tailSums{};
    F headMeans{}, tailMeans{};
    if (head) form(0, headSums, headMeans);
    if (tail) form(n - K, tailSums, tailMeans);
    for (; j + K <= n; j += K) {
        D s;
        F means;
        form(j, s, means);
        if (out) stream ? streamLanes(out + j, means) : storeLanes(out + j, means);
        storeLanes(sums + j, s);
    }
#if defined(__SSE__)
    if (stream) __builtin_ia32_sfence();  // streamed stores ordered before whatever the caller does next
#endif
    if (head) {
        storeLanes(sums, headSums);
        storeLanes(out, headMeans);
    }
    if (tail) {
        storeLanes(sums + n - K, tailSums);
        if (out) storeLanes(out + n - K, tailMeans);
    }
}

// The low halves, and the high halves, of two vectors of K floats interleaved: {a0, b0, a1, b1, ...}.
template <int K>
[[gnu::always_inline]] inline typename FilterLanes<K>::F interleaveLow(typename FilterLanes<K>::F a,
                                                                       typename FilterLanes<K>::F b) {
    if constexpr (K == 4) return __builtin_shufflevector(a, b, 0, 4, 1, 5);
    if constexpr (K == 8) return __builtin_shufflevector(a, b, 0, 8, 1, 9, 2, 10, 3, 11);
    if constexpr (K == 16) return __builtin_shufflevector(a, b, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
}

template <int K>
[[gnu::always_inline]] inline typename FilterLanes<K>::F interleaveHigh(typename FilterLanes<K>::F a,
                                                                        typename FilterLanes<K>::F b) {
    if constexpr (K == 4) return __builtin_shufflevector(a, b, 2, 6, 3, 7);
    if constexpr (K == 8) return __builtin_shufflevector(a, b, 4, 12, 5, 13, 6, 14, 7, 15);
    if constexpr (K == 16)
        return __builtin_shufflevector(a, b, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
}

// Transposes K vectors of K floats in place: after log2(K) rounds of interleaving the i-th and (i + K/2)-th
// vectors, vector j holds the j-th lane of every input.
template <int K>
[[gnu::always_inline]] inline void transposeLanes(typename FilterLanes<K>::F (&v)[K]) {
    using F = typename FilterLanes<K>::F;
#pragma GCC unroll 4
    for (int round = 1; round < K; round *= 2) {
        F t[K];
#pragma GCC unroll 8
        for (int i = 0; i < K / 2; ++i) {
            t[2 * i] = interleaveLow<K>(v[i], v[i + K / 2]);
            t[2 * i + 1] = interleaveHigh<K>(v[i], v[i + K / 2]);
        }
#pragma GCC unroll 16
        for (int i = 0; i < K; ++i) v[i] = t[i];
    }
}

// The eight-lane transposes of the box mean need no shuffle across the two 128-bit halves of a register: the
// halves are joined while loading and stored apart, and each half is transposed as a 4 x 4 block of its own.
typedef float Half __attribute__((vector_size(16)));

template <typename F8>
[[gnu::always_inline]] inline F8 joinHalves(const float* low, const float* high) {
    return __builtin_shufflevector(loadLanes<Half>(low), loadLanes<Half>(high), 0, 1, 2, 3, 4, 5, 6, 7);
}

// In each half, the 4 x 4 block whose row r is half of v[r] is transposed.
template <typename F8>
[[gnu::always_inline]] inline void transposeHalves(F8 (&v)[4]) {
    const F8 t0 = __builtin_shufflevector(v[0], v[1], 0, 8, 1, 9, 4, 12, 5, 13);
    const F8 t1 = __builtin_shufflevector(v[0], v[1], 2, 10, 3, 11, 6, 14, 7, 15);
    const F8 t2 = __builtin_shufflevector(v[2], v[3], 0, 8, 1, 9, 4, 12, 5, 13);
    const F8 t3 = __builtin_shufflevector(v[2], v[3], 2, 10, 3, 11, 6, 14, 7, 15);
    v[0] = __builtin_shufflevector(t0, t2, 0, 1, 8, 9, 4, 5, 12, 13);
    v[1] = __builtin_shufflevector(t0, t2, 2, 3, 10, 11, 6, 7, 14, 15);
    v[2] = __builtin_shufflevector(t1, t3, 0, 1, 8, 9, 4, 5, 12, 13);
    v[3] = __builtin_shufflevector(t1, t3, 2, 3, 10, 11, 6, 7, 14, 15);
}

// column[j] = sample j of rows 0 .. K - 1 of the block whose row r starts at p + r * w.
template <int K>
[[gnu::always_inline]] inline void loadColumns(const float* p, size_t w, typename FilterLanes<K>::F (&column)[K]) {
    using F = typename FilterLanes<K>::F;
    if constexpr (K == 8) {
        F left[4], right[4];
#pragma GCC unroll 4
        for (int r = 0; r < 4; ++r) {
            left[r] = joinHalves<F>(p + r * w, p + (r + 4) * w);
            right[r] = joinHalves<F>(p + r * w + 4, p + (r + 4) * w + 4);
        }
        transposeHalves(left);
        transposeHalves(right);
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) column[j] = left[j], column[j + 4] = right[j];
    } else {
#pragma GCC unroll 16
        for (int r = 0; r < K; ++r) column[r] = loadLanes<F>(p + r * w);
        transposeLanes<K>(column);
    }
}

// The inverse of loadColumns: lane r of column[j] goes to p[r * w + j]. column is used up.
template <int K>
[[gnu::always_inline]] inline void storeColumns(typename FilterLanes<K>::F (&column)[K], float* p, size_t w) {
    using F = typename FilterLanes<K>::F;
    if constexpr (K == 8) {
        F left[4] = {column[0], column[1], column[2], column[3]},
          right[4] = {column[4], column[5], column[6], column[7]};
        transposeHalves(left);
        transposeHalves(right);
#pragma GCC unroll 4
        for (int r = 0; r < 4; ++r) {
            storeLanes(p + r * w, __builtin_shufflevector(left[r], left[r], 0, 1, 2, 3));
            storeLanes(p + r * w + 4, __builtin_shufflevector(right[r], right[r], 0, 1, 2, 3));
            storeLanes(p + (r + 4) * w, __builtin_shufflevector(left[r], left[r], 4, 5, 6, 7));
            storeLanes(p + (r + 4) * w + 4, __builtin_shufflevector(right[r], right[r], 4, 5, 6, 7));
        }
    } else {
        transposeLanes<K>(column);
#pragma GCC unroll 16
        for (int r = 0; r < K; ++r) storeLanes(p + r * w, column[r]);
    }
}

// Positions 2j and 2j + 1 with j + 1 < ns read source samples j and j + 1 with weights (1, 0) and (0.5, 0.5):
// K sources give 2K outputs, the even and odd ones formed apart and then interleaved.
template <int K>
void expandRowLanes(const float* r0, const float* r1, float fy, float* out, int32_t width, int32_t ns) {
    using F = typename FilterLanes<K>::F;
    const float gy = 1.0f - fy;
    int32_t j = 0;
    const int32_t pairs = (width / 2 < ns - 1 ? width / 2 : ns - 1);  // j + 1 < ns and 2j + 1 < width
    for (; j + K <= pairs; j += K) {
        const F a1 = loadLanes<F>(r1 + j), b1 = loadLanes<F>(r1 + j + 1);
        const F a0 = loadLanes<F>(r0 + j), b0 = loadLanes<F>(r0 + j + 1);
        const F even = (1.0f * a1 + 0.0f * b1) * fy + (a0 * 1.0f + b0 * 0.0f) * gy;
        const F odd = (0.5f * a1 + 0.5f * b1) * fy + (a0 * 0.5f + b0 * 0.5f) * gy;
        const F low = interleaveLow<K>(even, odd);
        const F high = interleaveHigh<K>(even, odd);
        storeLanes(out + 2 * j, low);
        storeLanes(out + 2 * j + K, high);
    }
    expandRowRange(r0, r1, fy, out, ns, 2 * j, width);
}

// Horizontal box means of K rows at once, lane r being row r; the same steps as boxRowScalar.
template <int K>
void boxRowGroup(const float* source, float* out, int32_t w, int32_t rx) {
    using F = typename FilterLanes<K>::F;
    using D = typename FilterLanes<K>::D;
    auto column = [&](D& v, int32_t x) {
        for (int r = 0; r < K; ++r) v[r] = double(source[size_t(r) * w + x]);
    };
    D v;
    D sum = {};
    for (int32_t i = 0; i <= rx; ++i) column(v, i), sum = sum + v;
    int32_t count = rx + 1;
    auto step = [&](int32_t x) {
        const F o = __builtin_convertvector(sum / double(count), F);
        for (int r = 0; r < K; ++r) out[size_t(r) * w + x] = o[r];
        if (x - rx >= 0) column(v, x - rx), sum = sum - v, --count;
        if (x + rx + 1 < w) column(v, x + rx + 1), sum = sum + v, ++count;
    };
    int32_t x = 0;
    for (; x < rx && x < w; ++x) step(x);
    // From x = rx on, while x + rx + 1 < w, every step takes one sample off and adds one: the count holds.
    const D c = D{} + double(count);
    for (; x + K + rx <= w - 1; x += K) {
        F leaving[K], entering[K], o[K];
        loadColumns<K>(source + x - rx, size_t(w), leaving);
        loadColumns<K>(source + x + rx + 1, size_t(w), entering);
#pragma GCC unroll 16
        for (int j = 0; j < K; ++j) {
            o[j] = __builtin_convertvector(sum / c, F);
            sum = sum - __builtin_convertvector(leaving[j], D);
            sum = sum + __builtin_convertvector(entering[j], D);
        }
        storeColumns<K>(o, out + x, size_t(w));
    }
    for (; x < w; ++x) step(x);
}

template <int K>
void boxRowsLanes(const float* source, float* out, int32_t w, int32_t rows, int32_t rx) {
    int32_t r = 0;
    for (; r + K <= rows; r += K) boxRowGroup<K>(source + size_t(r) * w, out + size_t(r) * w, w, rx);
    boxRowsScalar(source + size_t(r) * w, out + size_t(r) * w, w, rows - r, rx);
}

// The table of an instruction set whose registers hold K floats (K / 2 doubles).
template <int K>
constexpr FilterKernels filterKernelsLanes() {
    return {.blur5Row = blur5RowLanes<K>,
            .blur5RowEven = blur5RowEvenLanes<K>,
            .blur5Columns = blur5ColumnsLanes<K>,
            .boxRows = boxRowsLanes<K>,
            .boxColumns = boxColumnsLanes<K / 2>,
            .expandRow = expandRowLanes<K>};
}

}  // namespace

}  // namespace tv::kernels
