// The stacking job, in sequence on the main thread (a second thread only decodes the next frame ahead): start,
// frame geometry (or alignment), output geometry, the strip-wise median of a large stack or the loop over the
// frames with finalisation, writing. A stage that fails returns its error, and the line is printed once every
// object of the stage is gone (so a median spool is deleted before the line appears).
#include "pipeline/stack_driver.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>

#include "base/file_helpers.h"
#include "fusion/accumulator.h"
#include "imageio/loader.h"
#include "imageio/strip_access.h"
#include "pipeline/frame_geometry.h"
#include "pipeline/frame_rows.h"
#include "pipeline/job_progress.h"
#include "pipeline/median_strategy.h"
#include "pipeline/output_files.h"
#include "pipeline/output_lines.h"
#include "pipeline/verified_alignment.h"

namespace tv {
namespace {

constexpr uint64_t kKeptFramesMemory = 268435456;  // 256 MiB of decoded frames kept in memory

// What Job::run returns when frames that do not belong were found and the job is to run again without them.
constexpr int kStartAgain = -1;

// Frames read from their files are added this many at a time, in one pass over the accumulator's rows.
constexpr size_t kFramesFromFilesAtOnce = 4;

struct Job {
    const StackOptions& options;
    FusionMode mode;
    std::ostream& out;
    std::ostream& err;
    const JobHooks& hooks;
    JobOutcome& outcome;
    const ProgressReporter reporter{options.progressFilePath, out, options.outputPath, options.inputs};
    const int32_t N = static_cast<int32_t>(options.inputs.size());
    const JobProgress progress{reporter, N, &hooks.listener};
    // With alignment on, the frames a slow decoder gave the alignment pass, kept for the fusion pass.
    std::optional<KeptFrames> kept{};
    // What every output carries from the first frame, captured when the job starts.
    OutputMetadata carried{};

    std::string spoolDirectory() const { return std::filesystem::path(options.inputs[0]).parent_path().string(); }

    // With alignment on, each mode's frames are aligned as the table of modes says (a job whose bits are ours takes
    // the verified alignment in place of the neighbours' chain); with it off, only the first frame is measured.
    StageError frameGeometry(FrameGeometry& geometry) {
        if (options.align) kept.emplace(spoolDirectory(), kKeptFramesMemory);
        const AlignmentSettings ours{options.breathing, options.crop, options.matchExposure,
                                     mode == FusionMode::Selective, options.reference};
        const ModeAlignment alignment = modeInfo(mode).alignment;
        if (options.align && alignment == ModeAlignment::Reference)
            return alignToReference(options.inputs, options.crop, progress, geometry, &*kept,
                                    options.verifyAlignment ? &ours : nullptr);
        if (options.align && (options.verifyAlignment || alignment == ModeAlignment::Verified))
            return alignVerified(options.inputs, ours, progress, geometry, &*kept, spoolDirectory());
        if (options.align)
            return alignNeighbours(options.inputs, options.breathing, options.crop, progress, geometry, &*kept);
        const StageError error = measureFirstFrame(options.inputs, geometry);
        if (!error) progress.geometryDone();
        return error;
    }

    // Fuses every frame: the median of a large stack of uncompressed TIFF files strip by strip from the files,
    // every other job frame by frame.
    StageError fuse(const FrameGeometry& geometry, Image16& result) {
        MedianStrategy median = MedianStrategy::InMemory;
        std::vector<TiffStripIndex> indexes;
        if (mode == FusionMode::Median) {
            // An observer of the placed frames needs each whole: then the median never goes strip by strip (the
            // spool gives the same bits).
            if (StageError error = chooseMedianStrategy(options.inputs, geometry, median, indexes, kMedianMemoryBudget,
                                                        !options.outputs.showsPlacedFrames()))
                return error;
        }
        if (median == MedianStrategy::Strips) return fuseByStrips(geometry, std::move(indexes), result);
        return fuseFrames(geometry, median == MedianStrategy::Spool, result);
    }

    StageError fuseByStrips(const FrameGeometry& geometry, std::vector<TiffStripIndex> indexes, Image16& result) {
        std::vector<std::shared_ptr<FileFrame>> frames;
        for (int32_t k = 0; k < N; ++k)
            frames.push_back(std::make_shared<FileFrame>(std::move(indexes[k]), placementOf(geometry, k)));
        Problem problem;
        if (!medianByStrips(
                frames, geometry.cropRect.width, geometry.cropRect.height, kMedianBandBudget,
                [&](int32_t s, int32_t strips) { progress.fusingStrip(s, strips); }, result, problem))
            return problem;
        progress.writing(true);
        return {};
    }

    // One loop over the frames: each comes placed on the output grid and is added, in bands of rows or whole as
    // the accumulator takes it; frames read from their files wait until there are enough of them for one pass
    // over the sums (or the end comes); the outputs that see every placed frame are shown each whole first. The
    // accumulator lives only in here.
    StageError fuseFrames(const FrameGeometry& geometry, bool spoolAtOnce, Image16& result) {
        AccumulatorSettings settings;
        settings.smoothing = options.smooth;
        if (!geometry.noise.empty()) settings.noise = stackNoise(geometry.noise);
        settings.median = {spoolAtOnce, spoolDirectory(), kMedianMemoryBudget, kMedianBandBudget};
        // The first frame is decoded (or taken from those kept, or indexed) while the accumulator is set up, each
        // next one while the one before is placed and added.
        const bool shows = options.outputs.showsPlacedFrames();
        std::optional<FrameRows> frames(std::in_place, options.inputs, geometry, kept ? &*kept : nullptr,
                                        takesBands(mode) && !shows);
        std::optional<FusionAccumulator> accumulator(std::in_place, mode, geometry.cropRect.width,
                                                     geometry.cropRect.height, settings);
        if (accumulator->problem()) return accumulator->problem();

        std::vector<PlacedFrame> batch;
        Problem problem;
        Image16 shown;  // the frame the outputs saw, until fusion has taken it
        for (int32_t k = 0; k < N; ++k) {
            progress.fusing(k);
            PlacedFrame frame;
            if (StageError error = frames->take(k, frame)) return error;
            if (shows) {
                if (!frame.whole(shown, problem)) return problem;
                if (StageError error = placedOutputs->add(k, shown)) return error;
                frame = placedImage(shown, k);
            }
            const bool waits = frame.fromFile;
            batch.push_back(std::move(frame));
            if (waits && batch.size() < kFramesFromFilesAtOnce && k + 1 < N) continue;
            switch (accumulator->add(batch, problem)) {
                case AddOutcome::Added:
                    break;
                case AddOutcome::ReadFailed:
                    return problem;
                case AddOutcome::SpoolFailed:
                    return accumulator->problem();
            }
            batch.clear();
        }
        frames.reset();

        const bool spooled = accumulator->isSpooled();
        if (spooled)
            progress.medianReadBack();
        else
            progress.writing(false);
        result = accumulator->finalize();
        if (accumulator->problem()) return accumulator->problem();
        accumulator.reset();
        if (spooled) progress.writing(true);
        return {};
    }

    // The outputs that see every placed frame, for the fusion pass.
    std::optional<PlacedFrameOutputs> placedOutputs{};

    int run() {
        const auto startTime = std::chrono::steady_clock::now();
        // Frames too large for the ceiling, or (the first one decoded) for the memory there is, are refused
        // before any decoder sizes a buffer.
        setMaxFramePixels(options.maxFramePixels);
        expectJobFrame(modeInfo(mode).bytesPerPixel);
        const struct Disarm {
            ~Disarm() { expectJobFrame(0); }
        } disarm;
        progress.start();
        // Every input is there and may be read before the first one is decoded: a list whose last path is wrong
        // says so at once.
        for (const std::string& input : options.inputs)
            if (Problem problem; !inputCanBeRead(input, problem)) return fail(problem);
        carried = carriedMetadata(options.inputs[0], options.outputs);

        FrameGeometry& geometry = outcome.geometry;
        if (StageError error = frameGeometry(geometry)) return fail(error);
        if (options.leaveOutStrays && !geometry.strays.empty()) {
            kept.reset();
            return kStartAgain;
        }
        progress.alignmentDone(geometry, options.inputs);
        Image16 result;
        if (options.outputs.showsPlacedFrames()) placedOutputs.emplace(options.outputs, carried, options.smooth);
        if (!options.outputs.fuse) {
            if (StageError error = alignOnly(geometry)) return fail(error);
        } else {
            if (StageError error = fuse(geometry, result)) return fail(error);
            kept.reset();
            // Written where the name leads, through no folder that a ".." in it passes over; a failure names the
            // output as it was given.
            const std::string target = resolvedPath(options.outputPath);
            if (StageError error = writeResult(target, result, carried, options.outputs)) {
                if (error->path == target) error->path = options.outputPath;
                return fail(error);
            }
            outcome.written.push_back(options.outputPath);
        }
        if (placedOutputs) {
            if (StageError error = placedOutputs->finish(N)) return fail(error);
            const std::vector<std::string>& beside = placedOutputs->written();
            outcome.written.insert(outcome.written.end(), beside.begin(), beside.end());
            placedOutputs->keep();
        }
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - startTime).count();
        progress.done();
        outcome.width = geometry.cropRect.width, outcome.height = geometry.cropRect.height;
        outcome.elapsedMs = elapsed;
        writeSuccessLine(out, options.outputPath, outcome.width, outcome.height, elapsed);
        return 0;
    }

    // Only the frames placed on the output grid, each written as it comes; nothing is fused.
    StageError alignOnly(const FrameGeometry& geometry) {
        FrameRows frames(options.inputs, geometry, kept ? &*kept : nullptr, false);
        Problem problem;
        for (int32_t k = 0; k < N; ++k) {
            progress.fusing(k);
            PlacedFrame frame;
            if (StageError error = frames.take(k, frame)) return error;
            Image16 placed;
            if (!frame.whole(placed, problem)) return problem;
            if (StageError error = placedOutputs->add(k, placed)) return error;
        }
        progress.writing(false);
        return {};
    }

    int fail(const StageError& error) {
        kept.reset();
        placedOutputs.reset();
        outcome.problem = error;
        return writeErrorLine(err, *error);
    }
};

}  // namespace

int runStack(StackOptions options, std::ostream& out, std::ostream& err) {
    FusionMode mode;
    if (int code = validateStackRequest(options, mode, err)) return code;
    // A mode of ours that takes the verified alignment has its exposure matched too.
    if (modeInfo(mode).alignment == ModeAlignment::Verified) options.verifyAlignment = options.matchExposure = true;
    const JobHooks none;
    JobOutcome outcome;
    return runGuarded(err, [&] {
        Job job{options, mode, out, err, none, outcome};
        return job.run();
    });
}

JobOutcome runStackJob(const StackOptions& options, FusionMode mode, const JobHooks& hooks) {
    std::ostream nowhere(nullptr);  // takes the lines and drops them
    StackOptions remaining = options;
    std::vector<std::string> leftOut;
    while (true) {
        JobOutcome outcome;
        outcome.exitCode = runGuarded(
            [&] {
                Job job{remaining, mode, nowhere, nowhere, hooks, outcome};
                return job.run();
            },
            [&](const Problem& problem) {
                outcome.problem = problem;
                return exitCodeOf(problem);
            });
        if (outcome.exitCode != kStartAgain) {
            outcome.leftOut = std::move(leftOut);
            return outcome;
        }
        // Leave the strays out, and stack what remains; a stack of fewer than two frames is no stack. A reference
        // that was asked for stays the same frame (unless it is left out), and the first frame's metadata the
        // first frame's.
        std::vector<std::string> kept;
        int32_t reference = -1;
        for (int32_t k = 0; k < static_cast<int32_t>(remaining.inputs.size()); ++k) {
            const auto& strays = outcome.geometry.strays;
            if (std::find(strays.begin(), strays.end(), k) != strays.end()) {
                leftOut.push_back(remaining.inputs[size_t(k)]);
                if (k == 0) remaining.outputs.firstFrame.reset();
            } else {
                if (k == remaining.reference) reference = int32_t(kept.size());
                kept.push_back(remaining.inputs[size_t(k)]);
            }
        }
        remaining.inputs = std::move(kept);
        remaining.reference = reference;
        if (remaining.inputs.size() < 2) {
            JobOutcome failed;
            failed.problem = problemOf(Reason::NoFramesLeft);
            failed.problem->count = int64_t(remaining.inputs.size());
            failed.exitCode = exitCodeOf(*failed.problem);
            failed.leftOut = std::move(leftOut);
            return failed;
        }
    }
}

}  // namespace tv
