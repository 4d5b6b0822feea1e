// Draws images side by side on a white ground, each reduced by a whole factor (the mean of each factor x factor
// block, in integers) and centred on the tallest one's height, with a gap between: the README's picture of a
// frame beside its stacked result. Writes a JPEG (quality 90) or PNG, by the output's name.
// Usage: side_by_side OUTPUT FACTOR IMAGE...
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "imageio/image_writers.h"
#include "imageio/loader.h"

namespace {

tv::Image16 reduced(const tv::Image16& image, int32_t factor) {
    tv::Image16 out;
    out.reset(image.width / factor, image.height / factor);
    for (int32_t y = 0; y < out.height; ++y)
        for (int32_t x = 0; x < out.width; ++x)
            for (int c = 0; c < 3; ++c) {
                uint64_t sum = 0;
                for (int32_t j = 0; j < factor; ++j)
                    for (int32_t i = 0; i < factor; ++i)
                        sum += image.samples[(size_t(y * factor + j) * image.width + size_t(x * factor + i)) * 3 + c];
                const uint64_t n = uint64_t(factor) * uint64_t(factor);
                out.samples[(size_t(y) * out.width + x) * 3 + c] = uint16_t((sum + n / 2) / n);
            }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: side_by_side OUTPUT FACTOR IMAGE...\n");
        return 2;
    }
    const int32_t factor = std::max(1, std::atoi(argv[2]));
    constexpr int32_t kGap = 12;
    std::vector<tv::Image16> parts;
    tv::Problem problem;
    for (int i = 3; i < argc; ++i) {
        tv::Image16 image;
        if (!tv::loadImage(argv[i], image, problem)) {
            std::fprintf(stderr, "side_by_side: %s\n", tv::describe(problem).c_str());
            return 1;
        }
        parts.push_back(reduced(image, factor));
    }
    int32_t width = kGap, height = 0;
    for (const auto& p : parts) width += p.width + kGap, height = std::max(height, p.height);
    height += 2 * kGap;
    tv::Image16 canvas;
    canvas.reset(width, height);
    std::fill(canvas.samples.begin(), canvas.samples.end(), uint16_t(65535));
    int32_t x0 = kGap;
    for (const auto& p : parts) {
        const int32_t y0 = (height - p.height) / 2;
        for (int32_t y = 0; y < p.height; ++y)
            std::copy_n(&p.samples[size_t(y) * p.width * 3], size_t(p.width) * 3,
                        &canvas.samples[(size_t(y0 + y) * width + x0) * 3]);
        x0 += p.width + kGap;
    }
    tv::WriteOptions options;
    if (!tv::formatOfPath(argv[1], options.format)) return 2;
    options.depth = 8, options.quality = 90;
    tv::OutputMetadata metadata;
    metadata.software = "Tamrivolen sample picture";
    if (!tv::writeImageFile(argv[1], canvas, metadata, options, problem)) {
        std::fprintf(stderr, "side_by_side: %s\n", tv::describe(problem).c_str());
        return 1;
    }
    return 0;
}
