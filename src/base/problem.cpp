/*
 * Builds Problem values and turns them into one line of text: describe writes the reason's name,
 * then only the facts that are set, and operator<< prints the same line.
 */
#include "base/problem.h"

#include <cstring>
#include <ostream>
#include <sstream>

namespace tv {

Problem sizeMismatch(std::string path, int32_t frame, int32_t width, int32_t height, int32_t expectedWidth,
                     int32_t expectedHeight, bool againstReference) {
    Problem p;
    p.reason = Reason::SizeMismatch, p.path = std::move(path), p.frame = frame;
    p.width = width, p.height = height, p.expectedWidth = expectedWidth, p.expectedHeight = expectedHeight;
    p.againstReference = againstReference;
    return p;
}

std::string systemText(int error) { return error == 0 ? std::string() : std::string(std::strerror(error)); }

namespace {

const char* reasonName(Reason reason) {
    // Indexed by the enumerator's value, so the order must follow Reason exactly; the assertion
    // below catches a missing or extra name, but not two that are swapped.
    static const char* const kNames[] = {
        "TooFewInputs",      "NoOutput",         "OutputIsOwnStream", "UnknownMode",
        "UnknownCommand",    "InvalidList",      "OutputIsInput",     "NoSuchInput",
        "UnreadableInput",   "SizeMismatch",     "FrameTooLarge",     "NotEnoughMemory",
        "EmptyImage",        "TiffTooLarge",     "TiffWithMetadataTooLarge",
        "OutputNotCreated",  "OutputDiskError",  "OutputNotReplaced", "OutputAppeared",    "FormatLimit",
        "EncoderFailed",     "SpoolNotCreated",  "SpoolNotWritable",  "SpoolDiskFull",
        "SpoolFlushFailed",  "SpoolNotReadable", "SpoolReadError",    "StripOpenFailed",
        "StripReadFailed",   "NoFramesLeft",     "OutOfMemory",       "RuntimeException",
        "UnknownException"};
    static_assert(sizeof kNames / sizeof kNames[0] == size_t(Reason::UnknownException) + 1);
    return kNames[size_t(reason)];
}

}  // namespace

std::string shownPath(const std::string& path) {
    if (path.size() <= 4096) return path;
    // path[cut] is the first byte dropped. While it is a UTF-8 continuation byte the cut moves
    // back, so no character is split: one filling bytes 4095 to 4097 moves the cut to 4095 and is
    // left out whole.
    size_t cut = 4096;
    while (cut > 0 && (static_cast<unsigned char>(path[cut]) & 0xC0) == 0x80) --cut;
    return path.substr(0, cut) + "…";
}

// For example "SizeMismatch 'a.png' frame 3 800x600 (expected 1024x768)". A size is left out only
// when both sides are 0, so 0x600 still shows. againstReference is not printed.
std::string describe(const Problem& p) {
    std::ostringstream out;
    out << reasonName(p.reason);
    if (!p.path.empty()) out << " '" << p.path << "'";
    if (p.frame) out << " frame " << p.frame;
    if (p.width || p.height) out << " " << p.width << "x" << p.height;
    if (p.expectedWidth || p.expectedHeight) out << " (expected " << p.expectedWidth << "x" << p.expectedHeight << ")";
    if (p.count) out << " count " << p.count;
    if (!p.detail.empty()) out << ": " << p.detail;
    return out.str();
}

std::ostream& operator<<(std::ostream& out, const Problem& p) { return out << describe(p); }

}  // namespace tv
