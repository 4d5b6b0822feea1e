/*
 * Runs the command from its arguments to an exit code. The arguments are parsed first; help,
 * version and refusals end the run there. Then the output names are checked against the inputs and
 * the disk, and only after that does the stack job start, so a bad name costs no computing. While
 * the job runs, a listener passes its steps to the progress display; once it ends, the frames left
 * out and then a problem or a summary go to the error stream.
 */
#include "people/command.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <ostream>

#include "base/file_helpers.h"
#include "base/parallel_rows.h"
#include "people/alignment_report.h"
#include "people/messages.h"
#include "people/options.h"
#include "people/progress_display.h"
#include "pipeline/output_files.h"
#include "pipeline/output_lines.h"
#include "pipeline/stack_driver.h"

namespace tv::people {
namespace {

// Sizes use decimal units, so 2,500,000 bytes read 2.5 MB. A file that cannot be looked at gives
// an empty text.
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

// One message line; returns exitCode.
int say(std::ostream& err, const std::string& message, int exitCode) {
    err << "tamrivolen: " << message << "\n" << std::flush;
    return exitCode;
}

int refuse(std::ostream& err, const std::string& message) { return say(err, message, 2); }

// Every file the job is to write.
std::vector<std::string> targetsOf(const StackOptions& job) {
    // The order matters to outputProblem, which words its message by position: the result comes
    // first when there is one, then the depth map, then the aligned frames.
    std::vector<std::string> targets;
    if (job.outputs.fuse) targets.push_back(job.outputPath);
    if (!job.outputs.depthMap.empty()) targets.push_back(job.outputs.depthMap);
    if (!job.outputs.alignedFolder.empty())
        for (size_t k = 0; k < job.inputs.size(); ++k)
            targets.push_back(alignedFramePath(job.outputs.alignedFolder, int32_t(k)));
    return targets;
}

// Whatever the command line allows but the files at hand do not: a file to write that is an input, exists, or
// is a folder.
std::string outputProblem(const Options& o) {
    const StackOptions& job = o.job;
    const std::vector<std::string> targets = targetsOf(job);
    FileIdentities inputs, earlier;  // each name looked at once, however many frames and outputs there are
    for (const auto& input : job.inputs) inputs.add(input);
    for (size_t t = 0; t < targets.size(); ++t) {
        const std::string& target = targets[t];
        if (inputs.find(target) >= 0) return target + " is one of the inputs; name another file";
        // Position 0 is the result when one is fused, and position 1 the depth map when one is
        // asked for. With one name for both -o and --depth-map, t is 1 and u is 0, so the line
        // names the result and the depth map.
        if (const int64_t u = earlier.find(target); u >= 0)
            return target + " would be written twice (" + (u == 0 && job.outputs.fuse ? "as the result, " : "") +
                   "as " + (t == 1 && !job.outputs.depthMap.empty() ? "the depth map" : "an aligned frame") +
                   "); name another file";
        earlier.add(target);
        if (isOwnOutputStream(target)) return "no image can go to standard output or standard error";
        struct stat s {};
        // A name that does not exist yet passes. A folder is refused even with -f, so that test
        // stands before the one for force.
        if (::stat(resolvedPath(target).c_str(), &s) == 0) {
            if (S_ISDIR(s.st_mode)) return target + " is a folder; name a file";
            if (!o.force) return target + " exists; give -f to replace it";
        }
    }
    return "";
}

}  // namespace

int runCommand(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
               int terminalColumns) {
    if (args.size() < 2) {
        // Nothing asked: how to ask.
        const std::string help = helpText();
        // Prints the help up to its first empty line; the + 1 keeps the newline that ends the
        // paragraph.
        err << help.substr(0, help.find("\n\n") + 1) << "Run 'tamrivolen --help' for the modes and options.\n"
            << std::flush;
        return 2;
    }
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
    // Whether each output can be written at all, before any work (its folder is one this user may write in).
    for (const std::string& target : targetsOf(o.job)) {
        // Unlike the refusals above, the exit code comes from the problem itself and is not a
        // fixed 2.
        if (const auto problem = checkWritable(target)) return say(err, englishText(*problem), exitCodeOf(*problem));
        if (!o.job.outputs.alignedFolder.empty() && target.rfind(o.job.outputs.alignedFolder, 0) == 0) break;
    }
    if (!o.quiet)
        for (const std::string& note : parsed.notes) err << "tamrivolen: " << note << "\n" << std::flush;
    FusionMode mode{};
    parseFusionMode(o.job.mode, mode);  // the parser took only a mode of the table
    // Zero stands for no count given and leaves the threads as they are. The count has to be set
    // before the job starts its work.
    if (o.threads > 0) setRowThreads(o.threads);

    ProgressDisplay display(err, o.quiet ? 0 : terminalColumns, o.job);
    JobHooks hooks;
    // With both -q and -v the alignment lines still appear, but no progress does. The listener
    // holds display by reference, so display has to outlive the job.
    if (!o.quiet || o.verbose)
        hooks.listener = [&](const JobStep& step) {
            if (step.aligned && o.verbose) display.print(alignmentLines(*step.inputs, *step.aligned));
            if (!o.quiet) display.step(step);
        };
    const JobOutcome outcome = runStackJob(o.job, mode, hooks);
    // The display writes to err too, so it is finished before the lines below are written there.
    display.finish();
    // These lines are not held back by -q, and they come before the problem when the job has one.
    for (const std::string& path : outcome.leftOut)
        err << "tamrivolen: " << std::filesystem::path(path).filename().string()
            << " does not match the other frames; left out\n";
    if (outcome.problem) return say(err, englishText(*outcome.problem), outcome.exitCode);
    if (o.verbose) err << "Stages: " << display.stageTimes() << "\n" << std::flush;
    if (!o.quiet && !o.job.outputs.fuse) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f s", double(outcome.elapsedMs) / 1000);
        err << "Wrote " << outcome.written.size() << " aligned frames (" << outcome.width << " x " << outcome.height
            << ") to " << o.job.outputs.alignedFolder << " in " << seconds << "\n"
            << std::flush;
    } else if (!o.quiet) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f s", double(outcome.elapsedMs) / 1000);
        // Frames left out are not counted: 12 inputs with 1 left out read as 11 frames.
        err << "Wrote " << o.job.outputPath << " (" << outcome.width << " x " << outcome.height << ", "
            << sizeText(o.job.outputPath) << ") from " << o.job.inputs.size() - outcome.leftOut.size()
            << " frames in " << seconds << "\n"
            << std::flush;
    }
    return 0;
}

}  // namespace tv::people
