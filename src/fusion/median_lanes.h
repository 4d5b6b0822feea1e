// The median network written once with the compiler's vector types and compiled once per instruction set
// (each including file gets its own copy: everything here has internal linkage and instantiates nothing of the
// standard library but memcpy). There is one function per source count, the network unrolled at compile time,
// so that the values live in registers rather than in an array that every comparator loads and stores.
// Unsigned 16-bit lanes compare directly; the even-count average (a + b + 1) >> 1 is formed as
// (a >> 1) + (b >> 1) + ((a | b) & 1), which cannot overflow.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>

#include "fusion/median_kernels.h"
#include "fusion/median_network.h"

namespace tv {
namespace {

template <int32_t N>
inline constexpr FixedMedianNetwork kNetworkOf = buildMedianNetwork(N);

template <uint8_t kLower, uint8_t kUpper, typename V>
inline __attribute__((always_inline)) void compareExchange(V* v) {
    const V lo = v[kUpper] < v[kLower] ? v[kUpper] : v[kLower];
    v[kUpper] = v[kUpper] < v[kLower] ? v[kLower] : v[kUpper];
    v[kLower] = lo;
}

template <int32_t N, typename V, size_t... I>
inline __attribute__((always_inline)) void runNetwork([[maybe_unused]] V* v, std::index_sequence<I...>) {
    (compareExchange<kNetworkOf<N>.comparators[I].lower, kNetworkOf<N>.comparators[I].upper>(v), ...);
}

template <int kLanes, int32_t N>
void medianOfCount(const uint16_t* const* sources, size_t count, uint16_t* out) {
    typedef uint16_t V __attribute__((vector_size(2 * kLanes)));
    size_t j = 0;
    for (; j + kLanes <= count; j += kLanes) {
        V v[N];
        for (int32_t k = 0; k < N; ++k) std::memcpy(&v[k], sources[k] + j, sizeof(V));
        runNetwork<N>(v, std::make_index_sequence<size_t(kNetworkOf<N>.count)>{});
        V median = v[N / 2];
        if constexpr (N % 2 == 0) {
            const V lower = v[N / 2 - 1];
            median = (median >> 1) + (lower >> 1) + ((median | lower) & 1);
        }
        std::memcpy(out + j, &median, sizeof(V));
    }
    if (j < count) {
        const uint16_t* rest[N];
        for (int32_t k = 0; k < N; ++k) rest[k] = sources[k] + j;
        medianAcrossScalar(rest, N, count - j, out + j);
    }
}

using MedianOfCount = void (*)(const uint16_t* const*, size_t, uint16_t*);

template <int kLanes, size_t... I>
void medianAcrossLanes(int32_t n, const uint16_t* const* sources, size_t count, uint16_t* out,
                       std::index_sequence<I...>) {
    static constexpr MedianOfCount kByCount[] = {&medianOfCount<kLanes, int32_t(I) + 1>...};
    kByCount[n - 1](sources, count, out);
}

template <int kLanes>
void medianAcrossLanes(int32_t n, const uint16_t* const* sources, size_t count, uint16_t* out) {
    medianAcrossLanes<kLanes>(n, sources, count, out, std::make_index_sequence<size_t(kMedianNetworkMax)>{});
}

}  // namespace
}  // namespace tv
