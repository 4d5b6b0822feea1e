// An image file as every writer makes it: written in full into a new temporary file beside its target, flushed to
// the disk and renamed over the target, so that an existing file is untouched on any failure and nothing is left
// behind (a cancelled job included).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "base/problem.h"
#include "base/temporary_file.h"

namespace tv {

class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    // Unless finished, removes the file and the folders made for it.
    ~OutputFile();

    // Creates the file beside path (read-write when readable, else write-only), making its folder when it is
    // missing; false with OutputNotCreated.
    bool begin(const std::string& path, bool readable, Problem& problem);
    int descriptor() const { return file_.descriptor(); }
    // The file as a buffered stream (null when that fails).
    FILE* stream() { return file_.stream("wb"); }
    // begin (write-only) and stream together: null with OutputNotCreated, or OutputDiskError when the stream
    // cannot be made.
    FILE* beginStream(const std::string& path, Problem& problem);
    // Flushes what was written (through the stream too) to the disk and renames the file over the target (with
    // replace false, only while no file is there: else OutputAppeared); false with OutputDiskError or
    // OutputNotReplaced, and the file is gone.
    bool finish(Problem& problem, bool replace = true);
    // What a write that failed gives: OutputDiskError for the target, with the system's text.
    Problem diskError() const;

private:
    std::string path_;
    TemporaryFile file_;
    std::vector<std::string> madeFolders_;
    bool finished_ = false;
};

}  // namespace tv
