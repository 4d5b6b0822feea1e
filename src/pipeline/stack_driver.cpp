// The stacking job, in sequence on the main thread (a second thread only decodes the next frame ahead): start,
// frame geometry (or alignment), output geometry, the strip-wise median of a large stack or the fusion loop with
// finalisation, writing. A stage that fails returns its error, and the line is printed once every object of the
// stage is gone (so a median spool is deleted before the line appears).
#include "pipeline/stack_driver.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>

#include "base/read_ahead.h"
#include "fusion/accumulator.h"
#include "fusion/strip_median.h"
#include "imageio/loader.h"
#include "imageio/metadata.h"
#include "imageio/strip_access.h"
#include "imageio/tiff_writer.h"
#include "pipeline/frame_geometry.h"
#include "pipeline/job_progress.h"
#include "pipeline/output_lines.h"

namespace tv {
namespace {

constexpr uint64_t kMedianMemoryBudget = 805306368;  // 768 MiB
constexpr uint64_t kMedianBandBudget = 402653184;    // 384 MiB
constexpr uint64_t kKeptFramesMemory = 268435456;    // 256 MiB of decoded frames kept in memory

// Frames read in bands are added this many at a time, in one pass over the accumulator's rows.
constexpr size_t kBandedFramesAtOnce = 4;

// Adds the frames that strips index to accumulator band by band, their rows read straight from the files.
bool addInBands(FusionAccumulator& accumulator, const std::vector<TiffStripIndex>& strips, std::string& message) {
    std::vector<TiffFile> files(strips.size());
    std::vector<FrameRowReader> readers;
    for (size_t j = 0; j < strips.size(); ++j) {
        if (!openStripFile(strips[j], files[j], message)) return false;
        readers.push_back([&strips, &files, j](int32_t y0, int32_t y1, uint16_t* rows, std::string& failure) {
            return readStripRowsInto(strips[j], files[j], y0, y1, rows, failure);
        });
    }
    return accumulator.accumulateRows(readers, message);
}

struct Job {
    const StackOptions& options;
    FusionMode mode;
    std::ostream& out;
    std::ostream& err;
    const ProgressReporter reporter{options.progressFilePath, out, options.outputPath};
    const int32_t N = static_cast<int32_t>(options.inputs.size());
    const JobProgress progress{reporter, N};
    // With alignment on, the frames a slow decoder gave the alignment pass, kept for the fusion pass.
    std::optional<KeptFrames> kept{};

    std::string spoolDirectory() const { return std::filesystem::path(options.inputs[0]).parent_path().string(); }

    // With alignment on, the focus modes align neighbouring frames and the statistic modes align every frame
    // precisely against the middle one; with it off, only the first frame is measured.
    StageError frameGeometry(FrameGeometry& geometry) {
        if (options.align) kept.emplace(spoolDirectory(), kKeptFramesMemory);
        if (options.align && isStatisticMode(mode))
            return alignToReference(options.inputs, options.crop, progress, geometry, &*kept);
        if (options.align)
            return alignNeighbours(options.inputs, options.breathing, options.crop, progress, geometry, &*kept);
        const StageError error = measureFirstFrame(options.inputs, geometry);
        if (!error) progress.geometryDone();
        return error;
    }

    // A large median stack of uncompressed 16-bit RGB TIFF files is computed strip by strip straight from the
    // files. Sets done when it ran; an input that cannot be indexed leaves the job to the accumulator.
    StageError medianByStrips(const FrameGeometry& geometry, Image16& result, bool& done) {
        done = false;
        const CropRect& rect = geometry.cropRect;
        if (mode != FusionMode::Median ||
            uint64_t(rect.width) * uint64_t(rect.height) * uint64_t(N) * 6 <= kMedianMemoryBudget)
            return {};
        std::vector<TiffStripIndex> indexes(N);
        for (int32_t k = 0; k < N; ++k) {
            if (!buildStripIndex(options.inputs[k], indexes[k])) return {};
            if (indexes[k].width != geometry.sourceWidth || indexes[k].height != geometry.sourceHeight)
                return {"DIMENSION_MISMATCH", msg::dimensionMismatch(k + 1), 3};
        }
        std::string message;
        if (!stripMedian(
                indexes, geometry.transforms, rect, geometry.sourceWidth, geometry.sourceHeight, kMedianBandBudget,
                [&](int32_t s, int32_t strips) { progress.fusingStrip(s, strips); }, result, message))
            return {"IO_READ", message, 3};
        progress.writing(true);
        done = true;
        return {};
    }

    // A frame for the fusion loop: decoded, or only indexed when the accumulator takes row bands and the frame
    // is an uncompressed 16-bit RGB TIFF used as it is; its rows are then read from the file as they are added,
    // and the frame is never held whole.
    struct FrameSource {
        Image16 frame;
        TiffStripIndex strips;  // empty unless the frame is read in bands
    };

    // Decodes (or reads in bands), checks and feeds every frame, then finalises. The accumulator lives only in
    // here.
    StageError fuse(const FrameGeometry& geometry, Image16& result) {
        const bool bands = takesRowBands(mode);
        // The next frame is decoded (or taken from those kept, or indexed) while this one is placed and fused;
        // the first while the accumulator is set up.
        ReadAhead<FrameSource> frames(indicesInOrder(N), [&](int32_t k, FrameSource& source, std::string& failure) {
            if (kept && kept->take(k, source.frame)) return true;
            // A frame of another size is reported by the loop, whichever way it came.
            if (bands && !needsPlacing(geometry, k, options.crop, geometry.sourceWidth, geometry.sourceHeight) &&
                buildStripIndex(options.inputs[k], source.strips))
                return true;
            source.strips = TiffStripIndex{};
            return loadImage(options.inputs[k], source.frame, failure);
        });
        const int32_t outWidth = geometry.cropRect.width, outHeight = geometry.cropRect.height;
        AccumulatorSettings settings;
        settings.smoothing = options.smooth;
        if (mode == FusionMode::Median) {
            settings.expectedFrames = N;
            settings.spoolDirectory = spoolDirectory();
        }
        settings.memoryBudget = kMedianMemoryBudget;
        settings.bandBudget = kMedianBandBudget;
        std::optional<FusionAccumulator> accumulator(std::in_place, mode, outWidth, outHeight, settings);
        if (!accumulator->errorMessage().empty()) return {"IO_WRITE", accumulator->errorMessage(), 4};

        std::string message;
        // Frames read in bands wait here until there are enough of them for one pass (or a decoded frame or the
        // end comes); the statistics do not depend on the order in which frames are added.
        std::vector<TiffStripIndex> waiting;
        auto addWaiting = [&] {
            const bool ok = waiting.empty() || addInBands(*accumulator, waiting, message);
            waiting.clear();
            return ok;
        };
        for (int32_t k = 0; k < N; ++k) {
            progress.fusing(k);
            FrameSource source;
            if (!frames.take(source, message)) return {"IO_READ", message, 3};
            const bool banded = !source.strips.path.empty();
            const int32_t width = banded ? source.strips.width : source.frame.width;
            const int32_t height = banded ? source.strips.height : source.frame.height;
            if (width != geometry.sourceWidth || height != geometry.sourceHeight)
                return {"DIMENSION_MISMATCH", msg::dimensionMismatch(k + 1), 3};
            if (banded) {
                waiting.push_back(std::move(source.strips));
                if (waiting.size() < kBandedFramesAtOnce && k + 1 < N) continue;
                if (!addWaiting()) return {"IO_READ", message, 3};
                continue;
            }
            if (!addWaiting()) return {"IO_READ", message, 3};
            if (bands && needsPlacing(geometry, k, options.crop, width, height)) {
                // Warped and cut band by band as it is added: the placed frame is never held whole.
                const FrameRowReader placed = [&](int32_t y0, int32_t y1, uint16_t* rows, std::string&) {
                    placeRows(source.frame, geometry, k, options.crop, y0, y1, rows);
                    return true;
                };
                if (!accumulator->accumulateRows({placed}, message))
                    return {"IO_WRITE", accumulator->errorMessage(), 4};
                continue;
            }
            placeFrame(source.frame, geometry, k, options.crop);
            if (!accumulator->accumulate(k, source.frame)) return {"IO_WRITE", accumulator->errorMessage(), 4};
        }

        const bool spooled = accumulator->isSpooled();
        if (spooled)
            progress.medianReadBack();
        else
            progress.writing(false);
        result = accumulator->finalize();
        if (!accumulator->errorMessage().empty()) return {"IO_READ", accumulator->errorMessage(), 4};
        accumulator.reset();
        if (spooled) progress.writing(true);
        return {};
    }

    int run() {
        const auto startTime = std::chrono::steady_clock::now();
        progress.start();
        OutputMetadata metadata;
        captureMetadata(options.inputs[0], metadata);

        FrameGeometry geometry;
        if (StageError error = frameGeometry(geometry)) return fail(error);
        Image16 result;
        bool byStrips = false;
        if (StageError error = medianByStrips(geometry, result, byStrips)) return fail(error);
        if (!byStrips) {
            if (StageError error = fuse(geometry, result)) return fail(error);
        }
        kept.reset();

        std::string message;
        if (!writeTiff(options.outputPath, result, metadata, message)) return fail({"IO_WRITE", message, 4});
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - startTime).count();
        progress.done();
        writeSuccessLine(out, options.outputPath, result.width, result.height, elapsed);
        return 0;
    }

    int fail(const StageError& error) {
        kept.reset();
        writeErrorLine(err, error.code, error.message);
        return error.exitCode;
    }
};

}  // namespace

int runStack(StackOptions options, std::ostream& out, std::ostream& err) {
    FusionMode mode;
    if (int code = validateStackRequest(options, mode, err)) return code;
    return runGuarded(err, [&] {
        Job job{options, mode, out, err};
        return job.run();
    });
}

}  // namespace tv
