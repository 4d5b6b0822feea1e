#include "fusion/median_kernels.h"

#include <gtest/gtest.h>

#include <random>

#include "base/process_settings.h"

using namespace tv;

namespace {

// Mix wide values, a narrow range with many ties, and the extremes.
std::vector<std::vector<uint16_t>> mixedSources(std::mt19937& rng, int32_t n, size_t count) {
    std::vector<std::vector<uint16_t>> data(n, std::vector<uint16_t>(count));
    for (auto& d : data)
        for (auto& v : d) {
            const uint32_t r = rng();
            v = (r % 4 == 0)   ? uint16_t(r >> 16)
                : (r % 4 == 1) ? uint16_t(1000 + (r >> 16) % 4)
                : (r % 4 == 2) ? uint16_t(65535)
                               : uint16_t((r >> 20) % 3);
        }
    return data;
}

void expectEveryTableEqualsSelection(const std::vector<std::vector<uint16_t>>& data, size_t count) {
    const int32_t n = static_cast<int32_t>(data.size());
    std::vector<const uint16_t*> sources;
    for (auto& d : data) sources.push_back(d.data());
    std::vector<uint16_t> a(count), b(count);
    medianAcrossScalarFrom(sources.data(), n, 0, count, b.data());
    for (int level = 0; level <= int(detectedSimdLevel()); ++level) {
        kernels::medianKernels(SimdLevel(level)).across(n, sources.data(), count, a.data());
        ASSERT_EQ(a, b) << "level " << level << " n " << n << " count " << count;
    }
}

}  // namespace

// Every network up to 64 sources, and the selection by bits beyond (odd and even counts, up to the largest
// count its 16-bit counters hold and one past it).
TEST(MedianKernels, EveryTableEqualsSelectionForEveryCount) {
    std::mt19937 rng(11);
    std::vector<int32_t> counts;
    for (int32_t n = 1; n <= kMedianNetworkMax; ++n) counts.push_back(n);
    for (int32_t n : {65, 66, 99, 100, 257}) counts.push_back(n);
    for (int32_t n : counts)
        for (size_t count :
             {size_t(1), size_t(7), size_t(8), size_t(9), size_t(31), size_t(33), size_t(67), size_t(400)})
            expectEveryTableEqualsSelection(mixedSources(rng, n, count), count);
    for (int32_t n : {kMedianBitsMax - 1, kMedianBitsMax, kMedianBitsMax + 1})
        expectEveryTableEqualsSelection(mixedSources(rng, n, 40), 40);
}
