// The median of a strip through the median's kernel table (networks, or the selection beyond them).
#include "fusion/strip_median.h"

#include <algorithm>
#include <vector>

#include "fusion/median_kernels.h"

namespace tv {

void medianOfStrip(const uint16_t* stack, int32_t n, int32_t wOut, int32_t rows, int32_t y, Image16& output) {
    if (n < 1 || rows < 1 || wOut < 1) return;
    const size_t rowSamples = size_t(wOut) * 3;
    std::vector<const uint16_t*> slots(n);
    // Slots are spaced by this call's rows, so a shorter last strip must be packed at its own
    // height.
    for (int32_t k = 0; k < n; ++k) slots[k] = stack + size_t(k) * size_t(rows) * rowSamples;
    medianOfRows(slots.data(), n, rows, rowSamples, output.samples.data() + size_t(y) * rowSamples);
}

int32_t stripRows(int32_t wOut, int32_t hOut, int32_t n, uint64_t stackBudget) {
    const uint64_t rowOfAll = uint64_t(std::max(wOut, 1)) * uint64_t(std::max(n, 1)) * 6;
    // At 4000 wide with 10 frames a row takes 240000 bytes, so a budget of 1000000 gives 4 rows; a
    // row over budget still gives 1.
    const uint64_t rowsBudget = rowOfAll >= stackBudget ? 1 : stackBudget / rowOfAll;
    // Capping at hOut before the cast keeps the result within int32_t.
    return static_cast<int32_t>(std::min<uint64_t>(std::max(hOut, 1), rowsBudget));
}

}  // namespace tv
