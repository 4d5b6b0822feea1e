// Cost of one accumulator per frame: decodes each frame of a list (not timed), times accumulate, then times
// finalize. Run once per mode so that the process peak memory belongs to that accumulator alone.
// Usage: bench_fusion pyramid|depth_map|weighted LIST [frames]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/process_settings.h"
#include "cli/command_line.h"
#include "fusion/depth_map.h"
#include "fusion/pyramid.h"
#include "fusion/weighted.h"
#include "imageio/loader.h"

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    tv::keepFreedImageMemory();  // as the engine does
    const std::string mode = argv[1];
    auto inputs = tv::readInputList(argv[2]);
    if (argc > 3) inputs.resize(std::min<size_t>(inputs.size(), std::atoi(argv[3])));
    tv::Image16 frame;
    std::string message;
    if (inputs.empty() || !tv::loadImage(inputs[0], frame, message)) return 1;
    const int32_t w = frame.width, h = frame.height;
    std::unique_ptr<tv::PyramidAccumulator> pyramid;
    std::unique_ptr<tv::DepthMapAccumulator> depth;
    std::unique_ptr<tv::WeightedAccumulator> weighted;
    if (mode == "pyramid")
        pyramid = std::make_unique<tv::PyramidAccumulator>(w, h, 12);
    else if (mode == "depth_map")
        depth = std::make_unique<tv::DepthMapAccumulator>(w, h, 12);
    else
        weighted = std::make_unique<tv::WeightedAccumulator>(w, h, 12);
    double accumulateSeconds = 0;
    for (size_t k = 0; k < inputs.size(); ++k) {
        if (!tv::loadImage(inputs[k], frame, message)) return 1;
        const auto start = std::chrono::steady_clock::now();
        if (pyramid) pyramid->accumulate(frame);
        if (depth) depth->accumulate(int32_t(k), frame);
        if (weighted) weighted->accumulate(frame);
        accumulateSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    frame = tv::Image16{};
    const auto start = std::chrono::steady_clock::now();
    tv::Image16 result = pyramid ? pyramid->finalize() : depth ? depth->finalize() : weighted->finalize();
    const double finalizeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s: %dx%d, %zu frames, accumulate %.3f s per frame, finalize %.3f s\n", mode.c_str(), w, h,
                inputs.size(), accumulateSeconds / inputs.size(), finalizeSeconds);
    return result.width == w ? 0 : 1;
}
