// The median network written once with the compiler's vector types and compiled once per instruction set
// (each including file gets its own copy: everything here has internal linkage and instantiates nothing of the
// standard library but memcpy). There is one function per source count, the network unrolled at compile time,
// so that the values live in registers rather than in an array that every comparator loads and stores. Larger
// counts select by bits instead (medianByBits).
// Unsigned 16-bit lanes compare directly (SSE2, which has only signed 16-bit minima and maxima, has the compiler
// form them); the even-count average (a + b + 1) >> 1 is formed as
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

// Comparators kFirst + I of the network, in order.
template <int32_t N, size_t kFirst, typename V, size_t... I>
inline __attribute__((always_inline)) void runComparators([[maybe_unused]] V* v, std::index_sequence<I...>) {
    (compareExchange<kNetworkOf<N>.comparators[kFirst + I].lower, kNetworkOf<N>.comparators[kFirst + I].upper>(v), ...);
}

// The whole network, in blocks of comparators (a fold expression may nest only so deep).
constexpr size_t kComparatorBlock = 128;

constexpr size_t blockLength(size_t count, size_t first) {
    return count - first < kComparatorBlock ? count - first : kComparatorBlock;
}

template <int32_t N, typename V, size_t... B>
inline __attribute__((always_inline)) void runNetwork([[maybe_unused]] V* v, std::index_sequence<B...>) {
    [[maybe_unused]] constexpr size_t count = size_t(kNetworkOf<N>.count);
    (runComparators<N, B * kComparatorBlock>(v, std::make_index_sequence<blockLength(count, B * kComparatorBlock)>{}),
     ...);
}

template <int kLanes, int32_t N>
void medianOfCount(const uint16_t* const* sources, size_t count, uint16_t* out) {
    typedef uint16_t V __attribute__((vector_size(2 * kLanes)));
    size_t j = 0;
    for (; j + kLanes <= count; j += kLanes) {
        V v[N];
        for (int32_t k = 0; k < N; ++k) std::memcpy(&v[k], sources[k] + j, sizeof(V));
        runNetwork<N>(
            v, std::make_index_sequence<(size_t(kNetworkOf<N>.count) + kComparatorBlock - 1) / kComparatorBlock>{});
        V median = v[N / 2];
        if constexpr (N % 2 == 0) {
            const V lower = v[N / 2 - 1];
            median = (median >> 1) + (lower >> 1) + ((median | lower) & 1);
        }
        std::memcpy(out + j, &median, sizeof(V));
    }
    medianAcrossScalarFrom(sources, N, j, count, out);
}

using MedianOfCount = void (*)(const uint16_t* const*, size_t, uint16_t*);

template <int kLanes, size_t... I>
void medianAcrossLanes(int32_t n, const uint16_t* const* sources, size_t count, uint16_t* out,
                       std::index_sequence<I...>) {
    static constexpr MedianOfCount kByCount[] = {&medianOfCount<kLanes, int32_t(I) + 1>...};
    kByCount[n - 1](sources, count, out);
}

// The value of rank h (0-based, ascending) of n values is the largest t that at least n - h of them reach, so
// it is found bit by bit from the top, one counting pass over the n values per bit. For an even count the
// value of rank h - 1 is that same value when fewer than h values lie below it, else the largest value below
// it: one more pass. Counts are 16-bit, so n <= kMedianBitsMax.
// x in every lane (a scalar operand of a vector operation must be a constant that fits the lanes).
template <int kLanes>
inline auto splatLanes(uint16_t x) {
    typedef uint16_t V __attribute__((vector_size(2 * kLanes)));
    uint16_t lanes[kLanes];
    for (int i = 0; i < kLanes; ++i) lanes[i] = x;
    V v;
    std::memcpy(&v, lanes, sizeof(V));
    return v;
}

template <int kLanes>
void medianByBits(int32_t n, const uint16_t* const* sources, size_t count, uint16_t* out) {
    typedef uint16_t V __attribute__((vector_size(2 * kLanes)));
    const int32_t h = n / 2;
    const V reach = splatLanes<kLanes>(static_cast<uint16_t>(n - h)),
            half = splatLanes<kLanes>(static_cast<uint16_t>(h));
    size_t j = 0;
    for (; j + kLanes <= count; j += kLanes) {
        V value = V{} & 0;
        for (int bit = 15; bit >= 0; --bit) {
            const V candidate = value | splatLanes<kLanes>(static_cast<uint16_t>(1u << bit));
            V reached = V{} & 0;
            for (int32_t k = 0; k < n; ++k) {
                V v;
                std::memcpy(&v, sources[k] + j, sizeof(V));
                reached -= reinterpret_cast<V>(v >= candidate);
            }
            value = reached >= reach ? candidate : value;
        }
        V median = value;
        if (n % 2 == 0) {
            V below = V{} & 0, largestBelow = V{} & 0;
            for (int32_t k = 0; k < n; ++k) {
                V v;
                std::memcpy(&v, sources[k] + j, sizeof(V));
                const V isBelow = reinterpret_cast<V>(v < value);
                below -= isBelow;
                largestBelow = (v & isBelow) > largestBelow ? (v & isBelow) : largestBelow;
            }
            const V lower = below < half ? value : largestBelow;
            median = (median >> 1) + (lower >> 1) + ((median | lower) & 1);
        }
        std::memcpy(out + j, &median, sizeof(V));
    }
    medianAcrossScalarFrom(sources, n, j, count, out);
}

template <int kLanes>
void medianAcrossLanes(int32_t n, const uint16_t* const* sources, size_t count, uint16_t* out) {
    if (n <= kMedianNetworkMax)
        medianAcrossLanes<kLanes>(n, sources, count, out, std::make_index_sequence<size_t(kMedianNetworkMax)>{});
    else if (n <= kMedianBitsMax)
        medianByBits<kLanes>(n, sources, count, out);
    else
        medianAcrossScalarFrom(sources, n, 0, count, out);
}

// The network for n sources walked at run time rather than unrolled: the same comparators in the same order, a
// load and a store for each, in a fraction of the unrolled networks' compile time.
template <int kLanes>
void medianAcrossWalkedNetworks(int32_t n, const uint16_t* const* sources, size_t count, uint16_t* out) {
    if (n > kMedianNetworkMax) {
        if (n <= kMedianBitsMax)
            medianByBits<kLanes>(n, sources, count, out);
        else
            medianAcrossScalarFrom(sources, n, 0, count, out);
        return;
    }
    typedef uint16_t V __attribute__((vector_size(2 * kLanes)));
    const FixedMedianNetwork network = buildMedianNetwork(n);
    size_t j = 0;
    for (; j + kLanes <= count; j += kLanes) {
        V v[kMedianNetworkMax];
        for (int32_t k = 0; k < n; ++k) std::memcpy(&v[k], sources[k] + j, sizeof(V));
        for (int32_t c = 0; c < network.count; ++c) {
            const MedianComparator m = network.comparators[c];
            const V lo = v[m.upper] < v[m.lower] ? v[m.upper] : v[m.lower];
            v[m.upper] = v[m.upper] < v[m.lower] ? v[m.lower] : v[m.upper];
            v[m.lower] = lo;
        }
        V median = v[n / 2];
        if (n % 2 == 0) {
            const V lower = v[n / 2 - 1];
            median = (median >> 1) + (lower >> 1) + ((median | lower) & 1);
        }
        std::memcpy(out + j, &median, sizeof(V));
    }
    medianAcrossScalarFrom(sources, n, j, count, out);
}

// The table of an instruction set whose registers hold kLanes 16-bit samples, with the networks unrolled at
// compile time, or walked at run time.
template <int kLanes, bool kUnrolled = true>
constexpr kernels::MedianKernels medianKernelsLanes() {
    if constexpr (kUnrolled)
        return {.across = medianAcrossLanes<kLanes>};
    else
        return {.across = medianAcrossWalkedNetworks<kLanes>};
}

}  // namespace
}  // namespace tv
