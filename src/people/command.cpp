#include "people/command.h"

#include <sys/stat.h>

#include <cstdio>
#include <ostream>
#include <utility>

#include "base/file_helpers.h"
#include "base/parallel_rows.h"
#include "imageio/image_writers.h"
#include "imageio/metadata.h"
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

int refuse(std::ostream& err, const std::string& message) {
    err << "tamrivolen: " << message << "\n" << std::flush;
    return 2;
}

// Whatever the command line allows but the files at hand do not: an output that is an input, or exists.
std::string outputProblem(const Options& o) {
    for (const auto& input : o.inputs)
        if (sameFile(input, o.output)) return "the output " + o.output + " is one of the inputs; name another file";
    if (isOwnOutputStream(o.output)) return "the output cannot be standard output or standard error";
    struct stat s {};
    if (::stat(o.output.c_str(), &s) == 0) {
        if (S_ISDIR(s.st_mode)) return "the output " + o.output + " is a folder; name a file";
        if (!o.force) return o.output + " exists; give -f to replace it";
    }
    return "";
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

    StackOptions stack;
    stack.stack = true;
    stack.inputs = o.inputs;
    stack.outputPath = o.output;
    stack.mode = o.mode;
    stack.align = o.align;
    stack.breathing = o.breathing;
    stack.crop = o.crop;
    stack.smooth = o.smooth;
    FusionMode mode;
    if (!parseFusionMode(o.mode, mode)) return refuse(err, "unknown mode " + o.mode);
    if (o.threads > 0) setRowThreads(o.threads);

    ProgressDisplay display(err, terminalColumns, int32_t(o.inputs.size()));
    JobHooks hooks;
    if (!o.quiet) hooks.listener = [&](const JobStep& step) { display.step(step); };
    hooks.write = [&](const Image16& image, const OutputMetadata&, std::string& message) {
        OutputMetadata carried = carriedMetadata(o.inputs[0]);
        const uint16_t orientation = std::exchange(carried.orientation, uint16_t(1));
        if (orientation < 2 || orientation > 8)
            return writeImageFile(o.output, image, describe(carried, image), o.write, message);
        const Image16 upright = orientedUpright(image, orientation);
        return writeImageFile(o.output, upright, describe(carried, upright), o.write, message);
    };
    const JobOutcome outcome = runStackJob(stack, mode, hooks);
    display.finish();
    if (outcome.failure) {
        err << "tamrivolen: " << englishMessage(*outcome.failure, outcome.message) << "\n" << std::flush;
        return outcome.exitCode;
    }
    if (!o.quiet) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f s", double(outcome.elapsedMs) / 1000);
        err << "Wrote " << o.output << " (" << outcome.width << " x " << outcome.height << ", " << sizeText(o.output)
            << ") from " << o.inputs.size() << " frames in " << seconds << "\n"
            << std::flush;
    }
    return 0;
}

}  // namespace tv::people
