// Time of the per-sample median of n sources of 24-megapixel RGB rows with every kernel table this processor
// runs, for several n (the tables give the same bits), and the comparator count of each network.
// Usage: bench_median [samples per source]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "base/process_settings.h"
#include "fusion/median_kernels.h"

using namespace tv;

int main(int argc, char** argv) {
    const size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : size_t(6000) * 4000 * 3 / 8;
    const char* names[] = {"scalar", "sse2", "avx2", "avx512"};
    std::printf("%-6s%12s", "n", "comparators");
    for (int level = 0; level <= int(detectedSimdLevel()); ++level) std::printf("%10s", names[level]);
    std::printf("   (ns per sample)\n");
    std::mt19937 random(1);
    for (const int32_t n : {5, 10, 20, 40, 64, 65, 100}) {
        std::vector<std::vector<uint16_t>> frames(n, std::vector<uint16_t>(count));
        for (auto& frame : frames)
            for (uint16_t& v : frame) v = static_cast<uint16_t>(random());
        std::vector<const uint16_t*> sources;
        for (const auto& frame : frames) sources.push_back(frame.data());
        std::vector<uint16_t> out(count);
        std::printf("%-6d%12d", n, n <= kMedianNetworkMax ? buildMedianNetwork(n).count : 0);
        for (int level = 0; level <= int(detectedSimdLevel()); ++level) {
            setSimdLevelForTesting(SimdLevel(level));
            double best = 1e30;
            for (int run = 0; run < 3; ++run) {
                const auto start = std::chrono::steady_clock::now();
                medianOfRows(sources.data(), n, 1, count, out.data());
                best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            }
            std::printf("%10.2f", best * 1e9 / double(count));
        }
        std::printf("\n");
    }
}
