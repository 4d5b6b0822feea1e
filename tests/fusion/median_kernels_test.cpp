#include "fusion/median_kernels.h"

#include <gtest/gtest.h>

#include <random>

#include "base/process_settings.h"

using namespace tv;

TEST(MedianKernels, NetworkEqualsSelectionForEveryCount) {
    std::mt19937 rng(11);
    for (int32_t n = 1; n <= kMedianNetworkMax; ++n) {
        const MedianNetwork net = makeMedianNetwork(n);
        for (size_t count :
             {size_t(1), size_t(7), size_t(8), size_t(9), size_t(31), size_t(33), size_t(67), size_t(400)}) {
            std::vector<std::vector<uint16_t>> data(n, std::vector<uint16_t>(count));
            for (auto& d : data)
                for (auto& v : d) {
                    // Mix wide values, a narrow range with many ties, and the extremes.
                    const uint32_t r = rng();
                    v = (r % 4 == 0)   ? uint16_t(r >> 16)
                        : (r % 4 == 1) ? uint16_t(1000 + (r >> 16) % 4)
                        : (r % 4 == 2) ? uint16_t(65535)
                                       : uint16_t((r >> 20) % 3);
                }
            std::vector<const uint16_t*> sources;
            for (auto& d : data) sources.push_back(d.data());
            std::vector<uint16_t> a(count), b(count);
            medianAcrossScalar(sources.data(), n, count, b.data());
            for (int level = 1; level <= int(detectedSimdLevel()); ++level) {
                medianAcross(level, net, sources.data(), n, count, a.data());
                ASSERT_EQ(a, b) << "level " << level << " n " << n << " count " << count;
            }
        }
    }
}
