// Decodes every frame of an input list with the engine's loader and nothing else: the read floor of a job.
// Usage: bench_read_frames LIST
#include <chrono>
#include <cstdio>
#include <string>

#include "imageio/loader.h"
#include "pipeline/stack_request.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const auto start = std::chrono::steady_clock::now();
    for (const auto& path : tv::readInputList(argv[1])) {
        tv::Image16 image;
        tv::Problem message;
        if (!tv::loadImage(path, image, message)) {
            std::fprintf(stderr, "%s\n", tv::describe(message).c_str());
            return 1;
        }
    }
    std::printf("%.3f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return 0;
}
