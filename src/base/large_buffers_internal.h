// Internals of the large-buffer cache, exposed so tests can check what it holds.
#pragma once

#include <cstddef>

namespace tv::detail {

// Mapped bytes handed out and kept for reuse, and the most ever handed out at once.
struct LargeBufferTotals {
    size_t inUse = 0;
    size_t kept = 0;
    size_t highWater = 0;
};
LargeBufferTotals largeBufferTotals();

}  // namespace tv::detail
