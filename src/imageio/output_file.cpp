/*
 * Carries one output from temporary file to finished target. begin records the target and creates
 * the file, the caller writes through the descriptor or the stream, and finish flushes, closes and
 * renames. Until finish succeeds, finished_ stays false and the destructor cleans up. Error texts
 * come from errno, so diskError has to directly follow the call that failed.
 */
#include "imageio/output_file.h"

#include <unistd.h>

#include <cerrno>

namespace tv {

OutputFile::~OutputFile() {
    if (finished_) return;
    file_.remove();
    // In reverse, so inner folders go before those around them; rmdir leaves a folder that is not
    // empty.
    for (auto it = madeFolders_.rbegin(); it != madeFolders_.rend(); ++it) ::rmdir(it->c_str());
}

bool OutputFile::begin(const std::string& path, bool readable, Problem& problem) {
    path_ = path;
    errno = 0;
    if (file_.createBeside(path, readable, &madeFolders_)) return true;
    problem = problemAt(Reason::OutputNotCreated, path, systemText(errno));
    return false;
}

FILE* OutputFile::beginStream(const std::string& path, Problem& problem) {
    if (!begin(path, false, problem)) return nullptr;
    FILE* out = stream();
    if (!out) problem = diskError();
    return out;
}

bool OutputFile::finish(Problem& problem, bool replace) {
    errno = 0;
    FILE* buffered = file_.stream("wb");
    const int fd = buffered ? ::fileno(buffered) : file_.descriptor();
    // The order matters: fflush hands the stream's bytes to the system, fsync puts them on the
    // disk, and only then may the file be closed and renamed.
    const bool flushed = (!buffered || (std::fflush(buffered) == 0 && !std::ferror(buffered))) && fd >= 0 &&
                         ::fsync(fd) == 0 && file_.close();
    if (!flushed) {
        problem = diskError();
        file_.remove();
        return false;
    }
    if (!file_.renameTo(path_, replace)) {
        const int error = errno;
        problem = problemAt(!replace && error == EEXIST ? Reason::OutputAppeared : Reason::OutputNotReplaced, path_,
                            systemText(error));
        return false;
    }
    finished_ = true;
    return true;
}

Problem OutputFile::diskError() const { return problemAt(Reason::OutputDiskError, path_, systemText(errno)); }

}  // namespace tv
