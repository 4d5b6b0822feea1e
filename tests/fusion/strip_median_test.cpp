/*
 * Checks the median taken across frames for one strip of rows, and the strip height that a byte
 * budget allows.
 */
#include "fusion/strip_median.h"

#include <gtest/gtest.h>

#include <vector>

using namespace tv;

TEST(StripMedian, MedianRuleOfAStrip) {
    // An even count averages the middle pair with halves rounded up: 7 and 8 give 8.
    struct Case {
        std::vector<uint16_t> values;
        uint16_t median;
    } cases[] = {{{9, 3, 5}, 5}, {{10, 20, 30, 41}, 25}, {{7, 8}, 8}, {{65535, 65534}, 65535}, {{4}, 4}};
    for (const auto& c : cases) {
        const int32_t n = int32_t(c.values.size());
        std::vector<uint16_t> stack;
        for (uint16_t v : c.values) stack.insert(stack.end(), 2 * 3, v);  // 2 pixels, one row, per frame
        Image16 out;
        out.reset(2, 3);
        medianOfStrip(stack.data(), n, 2, 1, 1, out);
        // Rows 0 and 2 must stay zero, since the strip covers row 1 alone.
        EXPECT_EQ(out.samples, (SampleBuffer{0, 0, 0, 0, 0, 0, c.median, c.median, c.median, c.median, c.median,
                                             c.median, 0, 0, 0, 0, 0, 0}))
            << n;
    }
}

TEST(StripMedian, StripHeights) {
    // A row of 20 frames takes 10000 * 6 * 20 = 1200000 bytes, so 335 rows fit.
    EXPECT_EQ(stripRows(10000, 8000, 20, 402653184), 335);  // 24 strips, the last of 295 rows
    EXPECT_EQ(stripRows(100000, 10, 700, 402653184), 1);    // one row of all frames is always allowed
    EXPECT_EQ(stripRows(60, 41, 5, 402653184), 41);
}
