// Why an operation failed, with the facts that explain it: the file, the frame's place and size and the first
// frame's, the system's own text. No text of any front end is formed here: the engine renders a problem as its
// fixed protocol texts, the command for people as English sentences, each from one table of its own.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

namespace tv {

enum class Reason {
    // The request.
    TooFewInputs,       // count: the inputs given
    NoOutput,           // no output was named
    OutputIsOwnStream,  // path: an output that is the engine's own standard output or error
    UnknownMode,        // detail: the mode named
    UnknownCommand,     // neither a job nor the self-test
    InvalidList,        // path: the input list, count: the line at fault, detail: what is wrong with it
    OutputIsInput,      // path: an output that is one of the inputs (by any name or link)
    // The inputs.
    NoSuchInput,      // path
    UnreadableInput,  // path: nothing could decode it
    SizeMismatch,     // path, frame, width x height, expected (the first frame's, or the reference's)
    FrameTooLarge,    // path, width x height, count: the most megapixels a frame may have
    NotEnoughMemory,  // path, width x height, count: the bytes the job would need, detail: the bytes there are
    // The output.
    // (path: the file being written)
    EmptyImage,                // there is nothing to write
    TiffTooLarge,              // the pixels alone pass a classic TIFF's 4 GiB
    TiffWithMetadataTooLarge,  // with the metadata they do
    OutputNotCreated,          // path, detail: the system's text
    OutputDiskError,           // path, detail: a write or flush that failed
    OutputNotReplaced,         // path, detail: the finished file could not be renamed over it
    OutputAppeared,            // path: a file appeared there while the job ran, and is kept
    FormatLimit,               // path, width x height, count: the most pixels a side the format holds
    EncoderFailed,             // path: the format library refused the image
    // The median's spool (path: the spool, or the folder it was to go in), and the rows read straight from a
    // frame's file (path: the frame).
    SpoolNotCreated,
    SpoolNotWritable,
    SpoolDiskFull,
    SpoolFlushFailed,
    SpoolNotReadable,
    SpoolReadError,
    StripOpenFailed,
    StripReadFailed,
    // The job as a whole.
    NoFramesLeft,  // count: the frames that remained once those that do not belong were left out
    // The unexpected.
    OutOfMemory,
    RuntimeException,  // detail: the exception's description
    UnknownException,
};

struct Problem {
    Reason reason = Reason::UnknownException;
    std::string path;                 // the file concerned
    int32_t frame = 0;                // its place in the stack, from 1
    int32_t width = 0, height = 0;    // its size
    int32_t expectedWidth = 0, expectedHeight = 0;  // the size it should have had
    bool againstReference = false;    // expected is the reference frame's (else the first frame's)
    int64_t count = 0;
    std::string detail;

    bool operator==(const Problem&) const = default;
};

// A problem concerning one file; detail, the system's text or what else explains it.
inline Problem problemAt(Reason reason, std::string path, std::string detail = {}) {
    Problem p;
    p.reason = reason, p.path = std::move(path), p.detail = std::move(detail);
    return p;
}
inline Problem problemOf(Reason reason) {
    Problem p;
    p.reason = reason;
    return p;
}

// A path as a message shows it: unchanged up to 4096 bytes (the longest a system call takes), else cut there (at a
// character's start) with an ellipsis, so that an argument of megabytes is not echoed whole.
std::string shownPath(const std::string& path);

// Frame number frame (from 1) at path is width x height where expected was the first frame's (or the
// reference's).
Problem sizeMismatch(std::string path, int32_t frame, int32_t width, int32_t height, int32_t expectedWidth,
                     int32_t expectedHeight, bool againstReference = false);

// The system's text for the error number (strerror's), empty for 0.
std::string systemText(int error);

// The reason's name and the facts, for logs, tools and test failures (neither front end's text).
std::string describe(const Problem& problem);
std::ostream& operator<<(std::ostream& out, const Problem& problem);

}  // namespace tv
