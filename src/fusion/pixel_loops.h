// Per-pixel passes of the accumulators: fn(i) for every pixel index of a w x h image, rows over threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pipeline/parallel_rows.h"

namespace tv {

template <typename Fn>
void forPixels(int32_t w, int32_t h, Fn&& fn) {
    ParallelRows(h, [&](int32_t y0, int32_t y1) {
        for (size_t i = size_t(y0) * size_t(w), end = size_t(y1) * size_t(w); i < end; ++i) fn(i);
    });
}

}  // namespace tv
