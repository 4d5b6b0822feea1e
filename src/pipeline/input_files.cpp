/*
 * Screens candidate input files and orders their names without decoding a pixel. A look at a file
 * goes in steps that each rest on the one before: the leading bytes are checked against the
 * extension, then the metadata is captured, then its Software tag decides whether the file is an
 * earlier result. A step that fails returns early, leaving the later fields at their defaults. The
 * name helpers work on the string alone and open nothing.
 */
#include "pipeline/input_files.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>

#include "imageio/image_formats.h"
#include "imageio/metadata.h"
#include "imageio/tiff_file.h"
#include "pipeline/output_files.h"

namespace tv {
namespace {

// Whether the leading bytes fit what the name's extension says; true for a name whose format has no signature of
// its own (the camera raw formats, many of them TIFF-like, others not).
bool signatureFits(const std::string& ext, const uint8_t* b) {
    // Both byte orders count, II (little-endian) and MM (big-endian), with 42 for classic TIFF and
    // 43 for BigTIFF.
    const bool tiff = (b[0] == 'I' && b[1] == 'I' && b[2] == 42 && b[3] == 0) ||
                      (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && b[3] == 42) ||
                      (b[0] == 'I' && b[1] == 'I' && b[2] == 43) || (b[0] == 'M' && b[1] == 'M' && b[3] == 43);
    if (ext == ".jpg" || ext == ".jpeg" || ext == ".jpe") return b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF;
    if (ext == ".png") return std::memcmp(b, "\x89PNG\r\n\x1a\n", 8) == 0;
    if (ext == ".tif" || ext == ".tiff" || ext == ".dng") return tiff;
    if (ext == ".webp") return std::memcmp(b, "RIFF", 4) == 0 && std::memcmp(b + 8, "WEBP", 4) == 0;
    // The first four bytes hold the box's size, so the type is looked for at offset 4; the brand
    // after it is not checked.
    if (ext == ".heic" || ext == ".heif" || ext == ".hif" || ext == ".avif") return std::memcmp(b + 4, "ftyp", 4) == 0;
    return true;
}

}  // namespace

bool madeByUs(const std::string& software) {
    const std::string frame = kAlignedFrameSoftware;
    // rfind from position 0 can match only at the start, making this a prefix test. The size check
    // keeps the subtraction below from wrapping around on a short tag.
    return software.rfind("Tamrivolen ", 0) == 0 &&
           !(software.size() >= frame.size() && software.compare(software.size() - frame.size(), frame.size(), frame) == 0);
}

InputLook lookAt(const std::string& path) {
    InputLook look;
    TiffFile file;
    uint8_t head[16];
    if (!file.open(path) || !file.readAt(0, head, sizeof head)) return look;
    look.readable = signatureFits(lowerExtension(path), head);
    if (!look.readable) return look;
    // Its outcome does not change readable, which rests on the signature alone.
    captureImageMetadata(file, path, look.metadata);
    look.ours = madeByUs(look.metadata.software);
    return look;
}

const std::vector<std::string>& imageExtensions() {
    static const std::vector<std::string> extensions = {
        ".jpg", ".jpeg", ".jpe", ".png", ".tif", ".tiff", ".webp", ".heic", ".heif", ".hif", ".avif", ".dng",
        ".cr2", ".cr3",  ".crw", ".nef", ".nrw", ".arw",  ".srf",  ".sr2",  ".orf",  ".rw2", ".raf",  ".pef",
        ".srw", ".x3f",  ".3fr", ".iiq", ".mos", ".mrw",  ".erf",  ".kdc",  ".dcr",  ".rwl"};
    return extensions;
}

bool isImageName(const std::string& path) {
    const std::string ext = lowerExtension(path);
    const auto& all = imageExtensions();
    return std::find(all.begin(), all.end(), ext) != all.end();
}

bool naturalLess(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool da = std::isdigit(static_cast<unsigned char>(a[i])),
                   db = std::isdigit(static_cast<unsigned char>(b[j]));
        if (da && db) {
            size_t ie = i, je = j;
            while (ie < a.size() && std::isdigit(static_cast<unsigned char>(a[ie]))) ++ie;
            while (je < b.size() && std::isdigit(static_cast<unsigned char>(b[je]))) ++je;
            // Stops one digit short of the run's end, so "000" still compares as "0".
            size_t is = i, js = j;  // leading zeros do not count toward the value
            while (is + 1 < ie && a[is] == '0') ++is;
            while (js + 1 < je && b[js] == '0') ++js;
            // Without leading zeros the longer run is the larger number, so no run is converted
            // and none can overflow: 2 against 10 is decided by lengths 1 and 2.
            if (ie - is != je - js) return ie - is < je - js;
            const int c = a.compare(is, ie - is, b, js, je - js);
            if (c != 0) return c < 0;
            i = ie, j = je;
            continue;
        }
        const int ca = std::tolower(static_cast<unsigned char>(a[i])),
                  cb = std::tolower(static_cast<unsigned char>(b[j]));
        if (ca != cb) return ca < cb;
        ++i, ++j;
    }
    // A name that is a prefix of the other comes first. When both end together, as "007" and "7"
    // do, plain byte order decides, so only identical names compare as equal.
    if (i < a.size() || j < b.size()) return j < b.size();
    return a < b;
}

}  // namespace tv
