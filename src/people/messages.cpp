/*
 * Turns a job's problem into one English message, without the program's name or a final newline,
 * which the caller adds. A switch on the reason picks the wording, and small helpers format sizes,
 * megapixels, gigabytes, the system's own text and the name of a file format. The work is done on
 * a copy of the problem, whose path is shortened before any sentence uses it.
 */
#include "people/messages.h"

#include <cstdio>
#include <cstdlib>

#include "imageio/image_formats.h"

namespace tv::people {
namespace {

std::string sizeOf(int32_t width, int32_t height) {
    return std::to_string(width) + " \u00D7 " + std::to_string(height);
}

// Rounds to the nearest million by adding half of one: 6000 by 4000 is 24 MP, and 24,500,000
// pixels read 25 MP. The width is widened before the multiplication, since the product may not fit
// 32 bits.
std::string megapixels(const Problem& p) {
    return std::to_string((int64_t(p.width) * p.height + 500000) / 1000000) + " MP";
}

// Shows one decimal below 10 GB and none from there on: 9.5e9 bytes read 9.5 GB, 12.4e9 read 12
// GB.
std::string gigabytes(double bytes) {
    char text[32];
    std::snprintf(text, sizeof text, bytes >= 10e9 ? "%.0f GB" : "%.1f GB", bytes / 1e9);
    return text;
}

// ": " and the system's text, when there is one.
std::string because(const Problem& p) { return p.detail.empty() ? "" : ": " + p.detail; }

// The folder a temporary file was to go in, as a person reads it.
std::string folder(const Problem& p) { return p.path.empty() ? "the current folder" : p.path; }

// A path whose extension names no known format still gives words that fit the sentence.
std::string formatOf(const std::string& path) {
    ImageFormat format{};
    return formatOfPath(path, format) ? formatName(format) : "the format";
}

}  // namespace

// What count and detail hold depends on the reason. count may be a number of inputs, a line of a
// list, a limit in megapixels, the bytes needed or the pixels a side; detail may be the system's
// text, a mode's name or a byte count in digits. Code that reports a problem has to fill them the
// way the case here reads them.
std::string englishText(const Problem& problem) {
    // A path of kilobytes (a hostile or broken list) is cut, at a character's start, so the line stays readable.
    Problem p = problem;
    p.path = shownPath(p.path);
    // There is no default label, so a compiler that checks switches over enums can point out a
    // reason without a case. UnknownException, and a value outside the cases, ends at the last
    // return.
    switch (p.reason) {
        case Reason::TooFewInputs:
            return "a stack needs at least 2 photographs; " + std::to_string(p.count) + " given";
        case Reason::NoOutput:
            return "no output file: give one with -o FILE (.tif, .png, .jpg or .webp)";
        case Reason::OutputIsOwnStream:
            return p.path + " is this command's standard output or error; no image can go there";
        case Reason::UnknownMode:
            return "unknown mode '" + p.detail + "'";
        case Reason::UnknownCommand:
            return "nothing to do";
        case Reason::InvalidList:
            return "the list " + p.path + " cannot be taken: line " + std::to_string(p.count) + " (" + p.detail + ")";
        case Reason::OutputIsInput:
            return p.path + " is one of the inputs; name another file";
        case Reason::FrameTooLarge:
            // The limit to pass is rounded up, while the size shown is rounded to the nearest:
            // 250,300,000 pixels read as 250 MP, but the option has to be 251 for the frame to
            // fit.
            return p.path + " is " + sizeOf(p.width, p.height) + " (" + megapixels(p) + "), more than " +
                   std::to_string(p.count) + " MP a frame; --max-megapixels " +
                   std::to_string((int64_t(p.width) * p.height + 999999) / 1000000) + " takes it";
        case Reason::NotEnoughMemory:
            // count is the bytes needed, and detail the free bytes as decimal text, turned into a
            // number here. A detail of exactly "0" takes the singular verb.
            return p.path + " is " + sizeOf(p.width, p.height) + " (" + megapixels(p) + "); this job would need " +
                   gigabytes(double(p.count)) + ", " + gigabytes(std::strtod(p.detail.c_str(), nullptr)) +
                   (p.detail == "0" ? " is" : " are") + " free";
        case Reason::NoSuchInput:
            return "no such file or folder: " + p.path;
        case Reason::UnreadableInput:
            return "cannot read " + p.path + ": it is damaged, or not an image";
        case Reason::SizeMismatch:
            // The size compared with belongs to the reference frame or to the first one;
            // againstReference tells which.
            return p.path + " is " + sizeOf(p.width, p.height) + ", the " +
                   (p.againstReference ? "reference" : "first") + " frame " +
                   sizeOf(p.expectedWidth, p.expectedHeight);
        case Reason::EmptyImage:
            return "there is no image to write to " + p.path;
        case Reason::TiffTooLarge:
            return p.path + ": the image is too large for a TIFF file of 4 GiB";
        case Reason::TiffWithMetadataTooLarge:
            return p.path + ": the image with its metadata is too large for a TIFF file of 4 GiB";
        case Reason::OutputNotCreated:
            return "cannot write into the folder of " + p.path + because(p);
        case Reason::OutputDiskError:
            return "could not write " + p.path + " (is its disk full?)" + because(p);
        case Reason::OutputNotReplaced:
            return "cannot replace " + p.path + because(p);
        case Reason::OutputAppeared:
            return p.path + " appeared while the stack was made; it is kept (give -f to replace it)";
        case Reason::FormatLimit:
            // A count of 0 means the format cannot hold something at all, and detail names it. Any
            // other count is the longest side in pixels that the format takes.
            if (p.count == 0) return formatOf(p.path) + " cannot hold " + p.detail + ": " + p.path;
            return formatOf(p.path) + " holds images up to " + std::to_string(p.count) + " pixels a side; " + p.path +
                   " would be " + sizeOf(p.width, p.height) + " (write a .tif or .png)";
        case Reason::EncoderFailed:
            return "the " + formatOf(p.path) + " encoder failed on " + p.path;
        case Reason::SpoolNotCreated:
            return "cannot create the median's temporary file in " + folder(p) +
                   ": check the folder's permissions and free space" + because(p);
        case Reason::SpoolNotWritable:
            return "the median's temporary file in " + folder(p) + " cannot be written";
        case Reason::SpoolDiskFull:
            return "not enough free disk space in " + folder(p) + " for the median's temporary file" + because(p);
        case Reason::SpoolFlushFailed:
            return "cannot flush the median's temporary file in " + folder(p) + ": check the free disk space" +
                   because(p);
        case Reason::SpoolNotReadable:
            return "cannot read the median's temporary file in " + folder(p) + " back" + because(p);
        case Reason::SpoolReadError:
            return "an I/O error while reading the median's temporary file in " + folder(p) + " back" + because(p);
        case Reason::StripOpenFailed:
            return "cannot open " + p.path + " to read its rows" + because(p);
        case Reason::StripReadFailed:
            return "an I/O error while reading the pixels of " + p.path + because(p);
        case Reason::NoFramesLeft:
            return "fewer than 2 frames are left to stack";
        case Reason::OutOfMemory:
            return "not enough memory for this stack: close other programs or stack fewer frames at a time";
        case Reason::RuntimeException:
            return "the job stopped on an internal error: " + p.detail;
        case Reason::UnknownException:
            break;
    }
    return "the job stopped on an unknown internal error";
}

}  // namespace tv::people
