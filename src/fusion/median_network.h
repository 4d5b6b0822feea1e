// The comparator network of the per-sample median: Batcher's odd-even merge sort on the next power of two,
// pruned to the comparators that reach the middle ranks. Built in constant expressions (the instruction-set
// files unroll it at compile time) and at run time from the same definition. Plain arrays only: the
// instruction-set files include this and must not instantiate library code.
#pragma once

#include <cstdint>

namespace tv {

// Largest source count the networks handle; larger stacks use another selection.
inline constexpr int32_t kMedianNetworkMax = 64;
// Comparators of the largest pruned network (445 for 64 sources), rounded up.
inline constexpr int32_t kMedianComparatorsMax = 512;

struct MedianComparator {
    uint8_t lower;  // receives the minimum
    uint8_t upper;  // receives the maximum
};

struct FixedMedianNetwork {
    int32_t count = 0;
    MedianComparator comparators[kMedianComparatorsMax] = {};
};

// The pruned network for n values, 1 <= n <= kMedianNetworkMax, comparators in execution order. Padding
// beyond n counts as +infinity at the top, so comparators reaching it are dropped.
constexpr FixedMedianNetwork buildMedianNetwork(int32_t n) {
    int32_t p = 1;
    while (p < n) p *= 2;
    // Batcher's network on p elements, walked backwards from the middle ranks: a comparator is kept when one
    // of its outputs is still needed, and then both of its inputs are.
    MedianComparator all[1024] = {};  // 543 for p = 64
    int32_t total = 0;
    for (int32_t size = 1; size < p; size *= 2)
        for (int32_t stride = size; stride > 0; stride /= 2)
            for (int32_t j = stride % size; j + stride < p; j += 2 * stride)
                for (int32_t i = 0; i < stride; ++i) {
                    const int32_t a = i + j, b = i + j + stride;
                    if (b < p && a / (2 * size) == b / (2 * size))
                        all[total++] = {static_cast<uint8_t>(a), static_cast<uint8_t>(b)};
                }
    bool needed[kMedianNetworkMax] = {};
    needed[n / 2] = true;
    if (n % 2 == 0) needed[n / 2 - 1] = true;
    FixedMedianNetwork kept;
    for (int32_t q = total - 1; q >= 0; --q) {
        const MedianComparator c = all[q];
        if (c.upper >= n || !(needed[c.lower] || needed[c.upper])) continue;
        needed[c.lower] = needed[c.upper] = true;
        kept.comparators[kept.count++] = c;
    }
    for (int32_t i = 0, j = kept.count - 1; i < j; ++i, --j) {
        const MedianComparator c = kept.comparators[i];
        kept.comparators[i] = kept.comparators[j];
        kept.comparators[j] = c;
    }
    return kept;
}

}  // namespace tv
