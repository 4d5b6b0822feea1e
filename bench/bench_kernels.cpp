// Time of each filter on one 24-megapixel float image with every kernel table this processor runs, so the
// tables can be compared with each other (they give the same bits).
// Usage: bench_kernels [width height]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>

#include "base/parallel_rows.h"
#include "base/process_settings.h"
#include "filters/filters.h"

using namespace tv;

int main(int argc, char** argv) {
    keepFreedImageMemory();
    // The size is taken from the arguments only when both are given; a lone width is ignored.
    const int32_t w = argc > 2 ? std::atoi(argv[1]) : 6000, h = argc > 2 ? std::atoi(argv[2]) : 4000;
    GrayImage image(w, h);
    // A fixed seed gives the same image in every run of the program, so timings can be compared
    // between runs.
    std::mt19937 random(1);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    for (float& v : image.data) v = uniform(random);
    // The guide and the half-size image are made once here, so their cost stays out of the timed
    // filters that read them.
    const GrayImage guide = blur5(image);
    const GrayImage half = reduceHalf(image);
    const std::pair<const char*, std::function<GrayImage()>> filters[] = {
        {"blur5", [&] { return blur5(image); }},
        {"reduceHalf", [&] { return reduceHalf(image); }},
        {"boxMean 8", [&] { return boxMean(image, 8); }},
        {"expandBilinear", [&] { return expandBilinear(half, w, h); }},
        {"guidedFilter 16", [&] { return guidedFilter(guide, image, 16, 2e-4f); }},
    };
    // Indexed by the numeric SimdLevel, so the order must follow that enumeration.
    const char* names[] = {"scalar", "sse2", "avx2", "avx512"};
    std::printf("%-16s", "ms per image");
    for (int level = 0; level <= int(detectedSimdLevel()); ++level) std::printf("%10s", names[level]);
    std::printf("\n");
    for (const auto& [name, run] : filters) {
        std::printf("%-16s", name);
        for (int level = 0; level <= int(detectedSimdLevel()); ++level) {
            // The level is process-wide state and has to be set before the filter runs; the next
            // pass of the loop replaces it.
            setSimdLevelForTesting(SimdLevel(level));
            // An untimed run at the new level, so first-use costs stay out of the mean of three
            // below.
            run();
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < 3; ++i) run();
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / 3;
            std::printf("%10.1f", ms);
        }
        std::printf("\n");
    }
}
