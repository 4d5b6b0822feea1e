// Machine-readable output lines of the engine: progress lines on standard output,
// the one-line progress file a front end may poll, the success line and the error lines.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "base/problem.h"

namespace tv {

// Every way a run fails, each with the code of its error line and the process's exit code (errorCode, exitCode:
// one table).
enum class Failure {
    InvalidArgs,        // INVALID_ARGS, 2: the request is not one a job can run
    IoRead,             // IO_READ, 3: an input cannot be read
    MedianReadBack,     // IO_READ, 4: the median's spool cannot be read back
    IoWrite,            // IO_WRITE, 4: the output or the median's spool cannot be written
    DimensionMismatch,  // DIMENSION_MISMATCH, 3
    OutOfMemory,        // OUT_OF_MEMORY, 3
    RuntimeException,   // RUNTIME_EXCEPTION, 3
    UnknownException,   // UNKNOWN_EXCEPTION, 3
    UnknownCommand,     // UNKNOWN_COMMAND, 1
};
const char* errorCode(Failure failure);
int exitCode(Failure failure);

// The error line a problem gives (one table: every reason its failure), and that line's fixed text: the engine's
// own wording, with the path, count or description it names.
Failure failureOf(Reason reason);
std::string protocolText(const Problem& problem);
inline int exitCodeOf(const Problem& problem) { return exitCode(failureOf(problem.reason)); }

struct ProgressReporter {
    std::string progressFilePath;  // empty: no progress file
    std::ostream* out;             // where "PROGRESS|" lines go (standard output in the engine)
    std::string outputPath;        // the job's output, never written through the progress file
    // The inputs as found at the start (device and inode), never written through the progress file either.
    std::vector<std::pair<uint64_t, uint64_t>> inputFiles;

    // A progress file that is the output or one of the inputs (the same name, or the same file through another
    // name or link) is treated like one that cannot be written, so no image is ever overwritten by a progress
    // line.
    ProgressReporter(std::string path, std::ostream& stream, std::string output = {},
                     const std::vector<std::string>& inputs = {});

    // Clamps percent to 0..100, writes and flushes one progress line, then rewrites the progress file with the
    // same fields. The file is skipped silently when it cannot be opened or written at once (a FIFO that nobody
    // reads, or whose reader is behind, never holds the job up). Never fails.
    void report(const std::string& stage, int32_t percent, const std::string& message) const;
};

// The text with every byte sequence that is not valid UTF-8 shown as U+FFFD (one for each maximal ill-formed
// part, as Unicode recommends), and so is every line feed and carriage return (a file name may hold them, and
// one would split the line in two); other valid text is returned unchanged. Every line the engine prints passes
// here.
std::string validUtf8(const std::string& text);

// "ERROR|<code>|<message>\n", flushed at once; returns the failure's exit code.
int writeErrorLine(std::ostream& err, Failure failure, const std::string& message);
// The problem's error line.
int writeErrorLine(std::ostream& err, const Problem& problem);

// Runs a command; an exception that escapes it becomes its error line (OUT_OF_MEMORY, RUNTIME_EXCEPTION with
// the description, or UNKNOWN_EXCEPTION) and exit code 3.
int runGuarded(std::ostream& err, const std::function<int()>& command);

// The same, with the exception's problem handed to failed, which returns the exit code.
int runGuarded(const std::function<int()>& command, const std::function<int(const Problem& problem)>& failed);

// "STACK_SUCCESS|<output>|<w>x<h>|<elapsed>ms\n" (not flushed explicitly).
void writeSuccessLine(std::ostream& out, const std::string& outputPath, int32_t width, int32_t height,
                      int64_t elapsedMs);

}  // namespace tv
