#include "people/command.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <ostream>
#include <utility>

#include "base/file_helpers.h"
#include "base/parallel_rows.h"
#include "fusion/sharpest_frame.h"
#include "imageio/image_writers.h"
#include "imageio/metadata.h"
#include "people/alignment_report.h"
#include "people/messages.h"
#include "people/options.h"
#include "people/progress_display.h"
#include "pipeline/stack_driver.h"

namespace tv::people {
namespace {

std::string sizeText(const std::string& path) {
    struct stat s {};
    if (::stat(path.c_str(), &s) != 0) return "";
    const double bytes = double(s.st_size);
    char text[32];
    if (bytes >= 1e9)
        std::snprintf(text, sizeof text, "%.1f GB", bytes / 1e9);
    else if (bytes >= 1e6)
        std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
    else
        std::snprintf(text, sizeof text, "%.0f kB", bytes / 1e3);
    return text;
}

// Everything the first input carries, in whatever format, with the software this one.
OutputMetadata carriedMetadata(const std::string& firstInput) {
    OutputMetadata m;
    captureImageMetadata(firstInput, m);
    m.software = "Tamrivolen " TAMRIVOLEN_VERSION;
    return m;
}

// The metadata with its EXIF pixel dimensions made the image's (no thumbnail is ever carried).
const OutputMetadata& describe(OutputMetadata& m, const Image16& image) {
    for (ExifEntry& e : m.exifEntries) {
        if (e.tag != 40962 && e.tag != 40963) continue;  // PixelXDimension, PixelYDimension
        const uint32_t v = uint32_t(e.tag == 40962 ? image.width : image.height);
        e.type = 4, e.count = 1, e.value = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    }
    return m;
}

// One message line; returns exitCode.
int say(std::ostream& err, const std::string& message, int exitCode) {
    err << "tamrivolen: " << message << "\n" << std::flush;
    return exitCode;
}

int refuse(std::ostream& err, const std::string& message) { return say(err, message, 2); }

// The name of frame k's aligned copy in the folder.
std::string alignedName(const std::string& dir, int32_t k) {
    char name[32];
    std::snprintf(name, sizeof name, "aligned_%03d.tif", int(k + 1));
    return (std::filesystem::path(dir) / name).string();
}

// Whatever the command line allows but the files at hand do not: a file to write that is an input, exists, or
// is a folder.
std::string outputProblem(const Options& o) {
    std::vector<std::string> targets = {o.output};
    if (!o.depthMap.empty()) targets.push_back(o.depthMap);
    if (!o.alignedDir.empty())
        for (size_t k = 0; k < o.inputs.size(); ++k) targets.push_back(alignedName(o.alignedDir, int32_t(k)));
    for (const std::string& target : targets) {
        for (const auto& input : o.inputs)
            if (sameFile(input, target)) return target + " is one of the inputs; name another file";
        if (isOwnOutputStream(target)) return "no image can go to standard output or standard error";
        struct stat s {};
        if (::stat(target.c_str(), &s) == 0) {
            if (S_ISDIR(s.st_mode)) return target + " is a folder; name a file";
            if (!o.force) return target + " exists; give -f to replace it";
        }
    }
    return "";
}

// Writes image turned upright by the carried orientation, with metadata that says so.
bool writeUpright(const std::string& path, const Image16& image, OutputMetadata carried, const WriteOptions& options,
                  std::string& message) {
    const uint16_t orientation = std::exchange(carried.orientation, uint16_t(1));
    if (orientation < 2 || orientation > 8)
        return writeImageFile(path, image, describe(carried, image), options, message);
    const Image16 upright = orientedUpright(image, orientation);
    return writeImageFile(path, upright, describe(carried, upright), options, message);
}

}  // namespace

int runCommand(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
               int terminalColumns) {
    const Parsed parsed = parseCommandLine(args, in);
    if (!parsed.error.empty()) return refuse(err, parsed.error);
    const Options& o = parsed.options;
    if (o.help) {
        out << helpText() << std::flush;
        return 0;
    }
    if (o.version) {
        out << versionText() << std::flush;
        return 0;
    }
    if (const std::string problem = outputProblem(o); !problem.empty()) return refuse(err, problem);
    if (!o.quiet)
        for (const std::string& note : parsed.notes) err << "tamrivolen: " << note << "\n" << std::flush;

    StackOptions stack;
    stack.stack = true;
    stack.inputs = o.inputs;
    stack.outputPath = o.output;
    stack.mode = o.mode;
    stack.align = o.align;
    stack.breathing = o.breathing;
    stack.crop = o.crop;
    stack.smooth = o.smooth;
    stack.verifyAlignment = true;
    stack.matchExposure = o.match;
    stack.leaveOutStrays = true;
    FusionMode mode;
    if (!parseFusionMode(o.mode, mode)) return refuse(err, "unknown mode " + o.mode);
    if (o.threads > 0) setRowThreads(o.threads);

    ProgressDisplay display(err, terminalColumns, int32_t(o.inputs.size()));
    JobHooks hooks;
    if (!o.quiet || o.verbose)
        hooks.listener = [&](const JobStep& step) {
            if (step.aligned && o.verbose) {
                display.finish();
                for (const std::string& line : alignmentLines(*step.inputs, *step.aligned)) err << line << "\n";
                err << std::flush;
            }
            if (!o.quiet) display.step(step);
        };
    const OutputMetadata carried = carriedMetadata(o.inputs[0]);
    hooks.write = [&](const Image16& image, const OutputMetadata&, std::string& message) {
        return writeUpright(o.output, image, carried, o.write, message);
    };
    // The maps for retouching see every frame as fusion gets it; neither holds more than one frame.
    std::optional<SharpestFrameMap> sharpest;
    const WriteOptions aligned{ImageFormat::Tiff, 16, TiffCompression::Deflate, 95};
    if (!o.depthMap.empty() || !o.alignedDir.empty()) {
        hooks.placedFrame = [&](int32_t k, const Image16& frame, std::string& message) {
            if (!o.depthMap.empty()) {
                if (!sharpest) sharpest.emplace(frame.width, frame.height, o.smooth);
                sharpest->add(k, frame);
            }
            if (o.alignedDir.empty()) return true;
            return writeUpright(alignedName(o.alignedDir, k), frame, carried, aligned, message);
        };
    }
    const JobOutcome outcome = runStackJob(stack, mode, hooks);
    display.finish();
    for (const std::string& path : outcome.leftOut)
        err << "tamrivolen: " << std::filesystem::path(path).filename().string()
            << " does not match the other frames; left out\n";
    if (outcome.failure && outcome.message.empty() && !outcome.leftOut.empty())
        return say(err, "fewer than 2 frames are left to stack", outcome.exitCode);
    if (outcome.failure) {
        return say(err, englishMessage(*outcome.failure, outcome.message), outcome.exitCode);
    }
    if (sharpest) {
        std::string message;
        WriteOptions map = o.write;
        ImageFormat format{};
        formatOfPath(o.depthMap, format);
        map.format = format, map.depth = formatHoldsDepth(format, 16) ? 16 : 8;
        if (!writeUpright(o.depthMap, sharpest->finalize(int32_t(o.inputs.size())), carried, map, message))
            return say(err, message, 4);
    }
    if (!o.quiet) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f s", double(outcome.elapsedMs) / 1000);
        err << "Wrote " << o.output << " (" << outcome.width << " x " << outcome.height << ", " << sizeText(o.output)
            << ") from " << o.inputs.size() - outcome.leftOut.size() << " frames in " << seconds << "\n"
            << std::flush;
    }
    return 0;
}

}  // namespace tv::people
