// Input list reading and request validation.
#include "pipeline/stack_request.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>

#include "base/file_helpers.h"
#include "base/path_list.h"
#include "pipeline/output_lines.h"

namespace tv {

// The file number is one-based and padded to at least three digits: k = 0 gives "aligned_001.tif"
// and k = 999 gives "aligned_1000.tif", so beyond 999 frames the names no longer sort in frame
// order. The buffer holds the name of any 32-bit number.
std::string alignedFramePath(const std::string& folder, int32_t k) {
    char name[32];
    std::snprintf(name, sizeof name, "aligned_%03d.tif", int(k + 1));
    return (std::filesystem::path(folder) / name).string();
}

ListOutcome readInputList(const std::string& path, std::vector<std::string>& paths) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return {};
    return readPathList(file, paths);
}

std::vector<std::string> readInputList(const std::string& path) {
    std::vector<std::string> paths;
    readInputList(path, paths);
    return paths;
}

// An unknown name leaves mode as it was, so callers must look at the result before using it.
bool parseFusionMode(const std::string& name, FusionMode& mode) {
    const ModeInfo* info = findMode(name);
    if (info) mode = info->mode;
    return info != nullptr;
}

bool isOwnOutputStream(const std::string& path) {
    struct stat target {
    }, null{};
    // stat follows links, so a link is judged by what it leads to. A path that does not exist yet
    // cannot be an open stream and passes.
    if (::stat(path.c_str(), &target) != 0) return false;
    // The null device takes anything and shows nothing: writing the image there harms no line.
    if (S_ISCHR(target.st_mode) && ::stat("/dev/null", &null) == 0 && null.st_rdev == target.st_rdev) return false;
    // Device and inode together identify an open file whatever name reached it, which also catches
    // output redirected to a regular file. A closed descriptor makes fstat fail and is skipped.
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat stream {};
        if (::fstat(fd, &stream) == 0 && stream.st_dev == target.st_dev && stream.st_ino == target.st_ino) return true;
    }
    return false;
}

// The list's paths go after the inputs already in options, which stay changed even when a later
// check fails, so a second call on the same options would append them again. mode is written only
// by the last check, hence only for a valid request.
std::optional<Problem> checkStackRequest(StackOptions& options, FusionMode& mode) {
    if (!options.inputListPath.empty()) {
        const ListOutcome read = readInputList(options.inputListPath, options.inputs);
        if (read.status != ListRead::Read) {
            Problem p = problemAt(Reason::InvalidList, options.inputListPath);
            p.count = int64_t(read.line);
            p.detail = read.status == ListRead::HasNul        ? "a NUL byte"
                       : read.status == ListRead::LineTooLong ? "a line too long"
                       : read.status == ListRead::TooLarge    ? "too large"
                                                              : "a read error";
            return p;
        }
    }
    // Counted after the list is appended: one input given directly and one from the list make 2
    // and pass.
    if (options.inputs.size() < 2) {
        Problem p = problemOf(Reason::TooFewInputs);
        p.count = int64_t(options.inputs.size());
        return p;
    }
    if (options.outputPath.empty()) return problemOf(Reason::NoOutput);
    if (isOwnOutputStream(options.outputPath)) return problemAt(Reason::OutputIsOwnStream, options.outputPath);
    // An output that is one of the inputs (by any name, link or "..") would replace a photograph.
    for (const std::string& input : options.inputs)
        if (sameFile(input, options.outputPath)) return problemAt(Reason::OutputIsInput, options.outputPath);
    if (!parseFusionMode(options.mode, mode)) return problemAt(Reason::UnknownMode, {}, options.mode);
    return std::nullopt;
}

int validateStackRequest(StackOptions& options, FusionMode& mode, std::ostream& err) {
    const std::optional<Problem> problem = checkStackRequest(options, mode);
    return problem ? writeErrorLine(err, *problem) : 0;
}

// Inputs and output path are left empty for the caller to fill in; fields not set here keep their
// StackOptions defaults, such as align, breathing and crop on.
StackOptions ownResultJob(const std::string& software) {
    StackOptions job;
    job.stack = true;
    job.mode = kOwnDefaultMode;
    job.verifyAlignment = true;
    job.matchExposure = true;
    job.leaveOutStrays = true;
    job.outputs.ownTiff = false;
    job.outputs.upright = true;
    job.outputs.software = software;
    job.outputs.replace = false;  // not even a file that appears while the job runs
    return job;
}

}  // namespace tv
