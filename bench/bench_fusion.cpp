// Cost of one accumulator per frame: decodes each frame of a list (not timed), times accumulate, then times
// finalize. Run once per mode so that the process peak memory belongs to that accumulator alone.
// Usage: bench_fusion pyramid|depth_map|weighted LIST [frames]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/process_settings.h"
#include "fusion/accumulator.h"
#include "imageio/loader.h"
#include "pipeline/stack_request.h"

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    tv::keepFreedImageMemory();  // as the engine does
    const std::string modeName = argv[1];
    tv::FusionMode mode;
    if (!tv::parseFusionMode(modeName, mode) || tv::isStatisticMode(mode)) return 2;
    auto inputs = tv::readInputList(argv[2]);
    if (argc > 3) inputs.resize(std::min<size_t>(inputs.size(), std::atoi(argv[3])));
    tv::Image16 frame;
    tv::Problem message;
    if (inputs.empty() || !tv::loadImage(inputs[0], frame, message)) return 1;
    const int32_t w = frame.width, h = frame.height;
    tv::FusionAccumulator accumulator(mode, w, h, tv::AccumulatorSettings{});
    double accumulateSeconds = 0;
    for (size_t k = 0; k < inputs.size(); ++k) {
        if (!tv::loadImage(inputs[k], frame, message)) return 1;
        const auto start = std::chrono::steady_clock::now();
        std::vector<tv::PlacedFrame> placed = {tv::placedImage(frame, int32_t(k))};
        accumulator.add(placed, message);
        accumulateSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    frame = tv::Image16{};
    const auto start = std::chrono::steady_clock::now();
    const tv::Image16 result = accumulator.finalize();
    const double finalizeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s: %dx%d, %zu frames, accumulate %.3f s per frame, finalize %.3f s\n", modeName.c_str(), w, h,
                inputs.size(), accumulateSeconds / inputs.size(), finalizeSeconds);
    return result.width == w ? 0 : 1;
}
