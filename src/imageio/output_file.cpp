#include "imageio/output_file.h"

#include <unistd.h>

#include <cerrno>

namespace tv {

bool OutputFile::begin(const std::string& path, bool readable, Problem& problem) {
    path_ = path;
    errno = 0;
    if (file_.createBeside(path, readable)) return true;
    problem = problemAt(Reason::OutputNotCreated, path, systemText(errno));
    return false;
}

bool OutputFile::finish(Problem& problem) {
    errno = 0;
    FILE* buffered = file_.stream("wb");
    const int fd = buffered ? ::fileno(buffered) : file_.descriptor();
    const bool flushed = (!buffered || (std::fflush(buffered) == 0 && !std::ferror(buffered))) && fd >= 0 &&
                         ::fsync(fd) == 0 && file_.close();
    if (!flushed) {
        problem = diskError();
        file_.remove();
        return false;
    }
    if (!file_.renameTo(path_)) {
        problem = problemAt(Reason::OutputNotReplaced, path_, systemText(errno));
        return false;
    }
    return true;
}

Problem OutputFile::diskError() const { return problemAt(Reason::OutputDiskError, path_, systemText(errno)); }

}  // namespace tv
