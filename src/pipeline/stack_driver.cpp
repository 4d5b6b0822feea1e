// The stacking job, strictly in sequence on the main thread: start, frame geometry, output geometry,
// accumulator, fusion loop, finalisation, writing. Every failure becomes one error line and an exit code;
// objects are released in reverse order of creation, so a median spool is gone before the line is printed.
#include "pipeline/stack_driver.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <new>
#include <ostream>

#include "align/transform.h"
#include "cli/progress.h"
#include "fusion/depth_map.h"
#include "fusion/pyramid.h"
#include "fusion/statistic.h"
#include "fusion/weighted.h"
#include "imageio/loader.h"
#include "imageio/metadata.h"
#include "imageio/tiff_writer.h"

namespace tv {
namespace {

constexpr uint64_t kMedianMemoryBudget = 805306368;  // 768 MiB
constexpr uint64_t kMedianBandBudget = 402653184;    // 384 MiB

int failWith(std::ostream& err, const char* code, const std::string& message, int exitCode) {
    writeErrorLine(err, code, message);
    return exitCode;
}

bool isStatistic(FusionMode mode) {
    return mode == FusionMode::Mean || mode == FusionMode::Max || mode == FusionMode::Min || mode == FusionMode::Median;
}

int32_t statisticMode(FusionMode mode) {
    switch (mode) {
        case FusionMode::Mean:
            return kStatMean;
        case FusionMode::Max:
            return kStatMax;
        case FusionMode::Min:
            return kStatMin;
        default:
            return kStatMedian;
    }
}

// Exactly one accumulator per job, chosen by mode.
struct Accumulator {
    std::unique_ptr<StatisticAccumulator> statistic;
    std::unique_ptr<PyramidAccumulator> pyramid;
    std::unique_ptr<DepthMapAccumulator> depthMap;
    std::unique_ptr<WeightedAccumulator> weighted;
};

struct Job {
    const StackOptions& options;
    FusionMode mode;
    std::ostream& out;
    std::ostream& err;

    int run() {
        const auto startTime = std::chrono::steady_clock::now();
        const ProgressReporter reporter(options.progressFilePath, out);
        const int32_t N = static_cast<int32_t>(options.inputs.size());
        reporter.report("INIT", 2, "正在读取照片数据…");
        OutputMetadata metadata;
        captureMetadata(options.inputs[0], metadata);
        std::string message;

        // Frame geometry: the first frame is decoded only to learn its size. Every job takes this path for now,
        // whatever --align says; the alignment stages take its place once they exist.
        int32_t sourceWidth = 0, sourceHeight = 0;
        {
            AlignFrame frame;
            if (!prepareAlignFrame(options.inputs[0], frame, false, message))
                return failWith(err, "IO_READ", message, 3);
            sourceWidth = frame.fullWidth;
            sourceHeight = frame.fullHeight;
        }
        reporter.report("ALIGN", 42, "正在准备合成…");

        const CropRect cropRect{0, 0, sourceWidth, sourceHeight};
        const int32_t outWidth = cropRect.width, outHeight = cropRect.height;

        Accumulator acc;
        if (isStatistic(mode)) {
            const bool median = mode == FusionMode::Median;
            const std::string spoolDirectory =
                median ? std::filesystem::path(options.inputs[0]).parent_path().string() : std::string();
            acc.statistic =
                std::make_unique<StatisticAccumulator>(outWidth, outHeight, statisticMode(mode), median ? N : 0,
                                                       spoolDirectory, kMedianMemoryBudget, kMedianBandBudget);
            if (!acc.statistic->errorMessage().empty())
                return failWith(err, "IO_WRITE", acc.statistic->errorMessage(), 4);
        } else if (mode == FusionMode::Pyramid) {
            acc.pyramid = std::make_unique<PyramidAccumulator>(outWidth, outHeight, options.smooth);
        } else if (mode == FusionMode::DepthMap) {
            acc.depthMap = std::make_unique<DepthMapAccumulator>(outWidth, outHeight, options.smooth);
        } else {
            acc.weighted = std::make_unique<WeightedAccumulator>(outWidth, outHeight, options.smooth);
        }

        for (int32_t k = 0; k < N; ++k) {
            reporter.report("FUSE", (43 * (k + 1)) / N + 45,
                            "正在合成照片 (" + std::to_string(k + 1) + "/" + std::to_string(N) + ")…");
            Image16 frame;
            if (!loadImage(options.inputs[k], frame, message)) return failWith(err, "IO_READ", message, 3);
            if (frame.width != sourceWidth || frame.height != sourceHeight)
                return failWith(
                    err, "DIMENSION_MISMATCH",
                    "第 " + std::to_string(k + 1) + " 张照片尺寸与首张照片不一致（需来自同一场景同尺寸序列）。", 3);
            if (acc.statistic && !acc.statistic->accumulate(frame))
                return failWith(err, "IO_WRITE", acc.statistic->errorMessage(), 4);
            if (acc.pyramid) acc.pyramid->accumulate(frame);
            if (acc.depthMap) acc.depthMap->accumulate(k, frame);
            if (acc.weighted) acc.weighted->accumulate(frame);
        }

        Image16 result;
        if (acc.statistic) {
            const bool spooled = acc.statistic->isSpooled();
            if (spooled)
                reporter.report("FUSE", 90, "正在分条带计算精确中位数…");
            else
                reporter.report("WRITE", 92, "正在保存合成文件…");
            result = acc.statistic->finalize();
            if (!acc.statistic->errorMessage().empty())
                return failWith(err, "IO_READ", acc.statistic->errorMessage(), 4);
            acc.statistic.reset();
            if (spooled) reporter.report("WRITE", 95, "正在保存合成文件…");
        } else {
            reporter.report("WRITE", 92, "正在保存合成文件…");
            if (acc.pyramid) result = acc.pyramid->finalize();
            if (acc.depthMap) result = acc.depthMap->finalize();
            if (acc.weighted) result = acc.weighted->finalize();
            acc = Accumulator{};
        }

        if (!writeTiff(options.outputPath, result, metadata, message)) return failWith(err, "IO_WRITE", message, 4);
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - startTime).count();
        reporter.report("DONE", 100, "合成完成！");
        writeSuccessLine(out, options.outputPath, result.width, result.height, elapsed);
        return 0;
    }
};

}  // namespace

int runStack(StackOptions options, std::ostream& out, std::ostream& err) {
    FusionMode mode;
    if (int code = validateStackRequest(options, mode, err)) return code;
    try {
        Job job{options, mode, out, err};
        return job.run();
    } catch (const std::bad_alloc&) {
        return failWith(err, "OUT_OF_MEMORY", msg::kOutOfMemory, 3);
    } catch (const std::exception& e) {
        return failWith(err, "RUNTIME_EXCEPTION", std::string(msg::kRuntimeExceptionPrefix) + e.what(), 3);
    } catch (...) {
        return failWith(err, "UNKNOWN_EXCEPTION", msg::kUnknownException, 3);
    }
}

}  // namespace tv
