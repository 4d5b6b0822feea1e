// The median network written once with the compiler's vector types and compiled once per instruction set
// (each including file gets its own copy: everything here has internal linkage and uses nothing of the standard
// library but memcpy). Unsigned 16-bit lanes compare directly; the even-count average (a + b + 1) >> 1 is formed
// as (a >> 1) + (b >> 1) + ((a | b) & 1), which cannot overflow.
#pragma once

#include <cstdint>
#include <cstring>

#include "fusion/median_kernels.h"

namespace tv {
namespace {

template <int kLanes>
void medianAcrossLanes(const NetworkView& net, const uint16_t* const* sources, size_t count, uint16_t* out) {
    typedef uint16_t V __attribute__((vector_size(2 * kLanes)));
    const int32_t n = net.n;
    size_t j = 0;
    V v[kMedianNetworkMax];
    for (; j + kLanes <= count; j += kLanes) {
        for (int32_t k = 0; k < n; ++k) std::memcpy(&v[k], sources[k] + j, sizeof(V));
        for (size_t c = 0; c < net.count; ++c) {
            const uint8_t a = net.comparators[c].first, b = net.comparators[c].second;
            const V lo = v[b] < v[a] ? v[b] : v[a];
            v[b] = v[b] < v[a] ? v[a] : v[b];
            v[a] = lo;
        }
        V median = v[n / 2];
        if (n % 2 == 0) {
            const V lower = v[n / 2 - 1];
            median = (median >> 1) + (lower >> 1) + ((median | lower) & 1);
        }
        std::memcpy(out + j, &median, sizeof(V));
    }
    if (j < count) {
        const uint16_t* rest[kMedianNetworkMax];
        for (int32_t k = 0; k < n; ++k) rest[k] = sources[k] + j;
        medianAcrossScalar(rest, n, count - j, out + j);
    }
}

}  // namespace
}  // namespace tv
