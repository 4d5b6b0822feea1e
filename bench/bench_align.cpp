// Cost of alignment per frame of a list. The normal path: decoding, reduction to the working image and its
// motion pyramid, motion estimation against the previous frame, and the warp of the frame with its chained transform.
// The precise path of the statistic modes: the reference analysis once, then per other frame the luma plane and the
// pyramid, the estimate against the reference and the refinement at full resolution. The warp's rate is set beside the
// rate at which the machine's cores do its multiply-adds alone: 126 products and sums per output pixel (6 x 6
// taps, then the six rows, for each of three channels), at the four-lane rate times the lanes of the kernel
// table in use / 4 (wider vectors taken to run at the rate of four-lane ones), on every hardware thread.
// Usage: bench_align LIST [frames]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "align/motion.h"
#include "align/reference.h"
#include "align/refine.h"
#include "align/transform.h"
#include "align/warp.h"
#include "base/parallel_rows.h"
#include "base/process_settings.h"
#include "imageio/loader.h"
#include "pipeline/stack_request.h"

namespace {

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Four-lane multiply-adds per second over all hardware threads: eight independent products and sums a round,
// the factors hidden from the compiler each round so that nothing is hoisted.
double multiplyAddRate() {
    typedef float F4 __attribute__((vector_size(16)));
    const int64_t rounds = 100000000;
    const unsigned threads = tv::hardwareThreads();
    std::vector<float> sink(threads);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            const F4 w = {0.999f, 0.999f, 0.999f, 0.999f};
            F4 a0 = {}, a1 = {}, a2 = {}, a3 = {}, a4 = {}, a5 = {}, a6 = {}, a7 = {};
            F4 s0 = {1, 2, 3, 4}, s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0, s6 = s0, s7 = s0;
            for (int64_t r = 0; r < rounds; ++r) {
                asm volatile("" : "+x"(s0), "+x"(s1), "+x"(s2), "+x"(s3), "+x"(s4), "+x"(s5), "+x"(s6), "+x"(s7));
                a0 = a0 + w * s0, a1 = a1 + w * s1, a2 = a2 + w * s2, a3 = a3 + w * s3;
                a4 = a4 + w * s4, a5 = a5 + w * s5, a6 = a6 + w * s6, a7 = a7 + w * s7;
            }
            const F4 total = ((a0 + a1) + (a2 + a3)) + ((a4 + a5) + (a6 + a7));
            sink[t] = total[0];
        });
    for (auto& w : workers) w.join();
    return double(rounds) * 8 * threads / seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_align LIST [frames]\n");
        return 2;
    }
    tv::keepFreedImageMemory();
    auto inputs = tv::readInputList(argv[1]);
    if (argc > 2) inputs.resize(std::min<size_t>(inputs.size(), std::atoi(argv[2])));
    if (inputs.size() < 2) return 2;
    const int32_t N = static_cast<int32_t>(inputs.size());
    tv::Problem message;
    double decode = 0, reduce = 0, estimate = 0;
    std::vector<tv::FrameTransform> pairwise(N);
    tv::MotionPyramid previous;
    for (int32_t k = 0; k < N; ++k) {
        tv::Image16 image;
        auto start = std::chrono::steady_clock::now();
        if (!tv::loadImage(inputs[k], image, message)) return 1;
        decode += seconds(start);
        tv::AlignFrame current;
        start = std::chrono::steady_clock::now();
        tv::buildAlignFrame(image, current, false);
        tv::MotionPyramid pyramid = tv::buildMotionPyramid(std::move(current.work), false);
        reduce += seconds(start);
        image = tv::Image16{};
        if (k > 0) {
            start = std::chrono::steady_clock::now();
            tv::MotionEstimate m = tv::estimateMotion(previous, pyramid, true);
            estimate += seconds(start);
            m.tx /= current.workScale, m.ty /= current.workScale;
            pairwise[k] = tv::similarityTransform(m.s, m.theta, m.tx, m.ty);
        }
        previous = std::move(pyramid);
    }
    const auto transforms = tv::chainToReference(pairwise, N / 2);

    // The warp of the frame that moved most (the first): the median of five after two that settle the heap.
    tv::Image16 frame;
    if (!tv::loadImage(inputs[0], frame, message)) return 1;
    tv::Image16 warped;
    std::vector<double> warps;
    for (int r = 0; r < 7; ++r) {
        const auto start = std::chrono::steady_clock::now();
        warped = tv::warpFrame(frame, transforms[0]);
        if (r >= 2) warps.push_back(seconds(start));
    }
    std::sort(warps.begin(), warps.end());
    const double warp = warps[warps.size() / 2];
    const double megapixels = double(frame.width) * frame.height / 1e6;
    const int lanes[] = {1, 4, 8, 16};
    const double boundMps = multiplyAddRate() * lanes[int(tv::simdLevel())] / 4 / 126 / 1e6;

    // The precise path: the middle frame is the reference.
    double luma = 0, analysis = 0, precise = 0, refinement = 0;
    tv::AlignFrame reference;
    {
        tv::Image16 image;
        if (!tv::loadImage(inputs[N / 2], image, message)) return 1;
        auto start = std::chrono::steady_clock::now();
        tv::buildAlignFrame(image, reference, true);
        luma += seconds(start);
    }
    const tv::MotionPyramid referencePyramid = tv::buildMotionPyramid(std::move(reference.work), true);
    auto start = std::chrono::steady_clock::now();
    const std::vector<tv::RefPoint> points = tv::analyzeReference(reference.luma);
    analysis = seconds(start);
    reference.luma = tv::Luma16{};
    for (int32_t k = 0; k < N; ++k) {
        if (k == N / 2) continue;
        tv::Image16 image;
        if (!tv::loadImage(inputs[k], image, message)) return 1;
        tv::AlignFrame frame;
        start = std::chrono::steady_clock::now();
        tv::buildAlignFrame(image, frame, true);
        const tv::MotionPyramid pyramid = tv::buildMotionPyramid(std::move(frame.work), true);
        luma += seconds(start);
        image = tv::Image16{};
        start = std::chrono::steady_clock::now();
        tv::MotionEstimate m = tv::estimateMotion(referencePyramid, pyramid, false);
        precise += seconds(start);
        m.tx /= reference.workScale, m.ty /= reference.workScale;
        start = std::chrono::steady_clock::now();
        tv::refineTransform(frame.luma, points, m);
        refinement += seconds(start);
    }

    const char* levels[] = {"scalar", "SSE2", "AVX2", "AVX-512"};
    std::printf("%d frames of %dx%d (%.1f MP), %u hardware threads, kernels %s\n", N, frame.width, frame.height,
                megapixels, tv::hardwareThreads(), levels[int(tv::simdLevel())]);
    std::printf("alignment pass per frame: %.3f s (decode %.3f, reduction and pyramid %.3f, estimation %.3f)\n",
                (decode + reduce + estimate) / N, decode / N, reduce / N, estimate / (N - 1));
    std::printf("warp per frame: %.3f s, %.1f MP/s; its multiply-adds alone allow %.0f MP/s (%.0f %%)\n", warp,
                megapixels / warp, boundMps, 100 * (megapixels / warp) / boundMps);
    std::printf(
        "precise path: reference analysis %.3f s once (%zu points); per frame: luma, reduction and pyramid %.3f s, "
        "estimate %.3f s, refinement %.3f s\n",
        analysis, points.size(), luma / N, precise / (N - 1), refinement / (N - 1));
    return 0;
}
