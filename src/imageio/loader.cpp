// Loader front door and the dispatch of the format decoders on the file's leading bytes.
#include "imageio/loader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "imageio/decoders.h"
#include "imageio/frame_budget.h"
#include "imageio/tiff_reader.h"

namespace tv {

namespace decode {

namespace {

// Turns a path into a 16-bit RGB image. loadImage checks what the path names and tries the own
// TIFF reader, then decodeWithPlatform, which picks a library decoder by the file's leading bytes.
// storeRow8 and storeRow16 bring rows of one to four channels to RGB16 through one template, in
// which the to16 overloads hide the sample width.
inline uint16_t to16(uint8_t v) { return widen8To16(v); }
inline uint16_t to16(uint16_t v) { return v; }

template <typename T>
void storeRow(const T* src, int channels, uint16_t* dst, int32_t width) {
    if (channels == 3) {  // the common case, sample by sample so that it vectorises
        for (size_t i = 0; i < size_t(width) * 3; ++i) dst[i] = to16(src[i]);
        return;
    }
    for (int32_t x = 0; x < width; ++x) {
        const T* p = src + static_cast<size_t>(x) * channels;
        uint16_t r, g, b;
        if (channels <= 2)
            r = g = b = to16(p[0]);
        else
            r = to16(p[0]), g = to16(p[1]), b = to16(p[2]);
        // Alpha is the last sample in both layouts, index 1 or 3. An 8-bit grey of 128 with alpha
        // 128 widens to 32896 for both, and overBlack stores 16513.
        if (channels == 2 || channels == 4) {
            const uint32_t a = to16(p[channels - 1]);
            r = overBlack(r, a), g = overBlack(g, a), b = overBlack(b, a);
        }
        dst[3 * x] = r, dst[3 * x + 1] = g, dst[3 * x + 2] = b;
    }
}

}  // namespace

void storeRow8(const uint8_t* src, int channels, uint16_t* dst, int32_t width) { storeRow(src, channels, dst, width); }
void storeRow16(const uint16_t* src, int channels, uint16_t* dst, int32_t width) {
    storeRow(src, channels, dst, width);
}

void clearRowsFrom(Image16& image, int64_t row) {
    // A negative row clears the whole image; a row past the end clears nothing, because the start
    // is capped at the buffer's size.
    const size_t from = std::min(image.samples.size(), size_t(std::max<int64_t>(row, 0)) * size_t(image.width) * 3);
    std::fill(image.samples.begin() + ptrdiff_t(from), image.samples.end(), uint16_t(0));
}

}  // namespace decode

bool decodeWithPlatform(const std::string& path, Image16& image) {
    // Zero-filled, so that the comparisons at offsets 4 and 8 read zeros when the file is shorter
    // than that.
    unsigned char magic[16] = {};
    {
        std::ifstream f(path, std::ios::binary);
        if (!f) return false;
        f.read(reinterpret_cast<char*>(magic), sizeof magic);
        if (f.gcount() < 4) return false;
    }
    const bool tiffLike = (magic[0] == 'I' && magic[1] == 'I') || (magic[0] == 'M' && magic[1] == 'M');
    // JPEG, PNG and WebP signatures settle the decoder: its result is final, with no fallback.
    if (magic[0] == 0xFF && magic[1] == 0xD8 && magic[2] == 0xFF) return decode::decodeJpeg(path, image);
    if (std::memcmp(magic, "\x89PNG", 4) == 0) return decode::decodePng(path, image);
    if (std::memcmp(magic, "RIFF", 4) == 0 && std::memcmp(magic + 8, "WEBP", 4) == 0)
        return decode::decodeWebp(path, image);
    // Other containers, some camera RAW files among them, also carry ftyp here, so a failed HEIF
    // decode goes on to the raw decoder.
    if (std::memcmp(magic + 4, "ftyp", 4) == 0 && decode::decodeHeif(path, image)) return true;
    if (decode::decodeRaw(path, image)) return true;
    return tiffLike && decode::decodeTiffLibrary(path, image);
}

bool inputCanBeRead(const std::string& path, Problem& problem) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        const int error = errno;
        problem = problemAt(error == ENOENT || error == ENOTDIR ? Reason::NoSuchInput : Reason::UnreadableInput, path,
                            error == ENOENT || error == ENOTDIR ? "" : systemText(error));
        return false;
    }
    // A FIFO, socket or device could block the job for ever or never end: only files are read.
    if (!S_ISREG(st.st_mode) || ::access(path.c_str(), R_OK) != 0) {
        problem = problemAt(Reason::UnreadableInput, path, S_ISREG(st.st_mode) ? systemText(errno) : "");
        return false;
    }
    return true;
}

bool loadImage(const std::string& path, Image16& image, Problem& problem) {
    struct stat st {};
    const bool found = ::stat(path.c_str(), &st) == 0;
    if (!found && (errno == ENOENT || errno == ENOTDIR)) {
        problem = problemAt(Reason::NoSuchInput, path);
        return false;
    }
    // Only files (and directories, which fail below) are opened; a loop of links, a name too long or a folder
    // that may not be read is an input that cannot be read.
    const bool openable = found && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
    takeFrameRefusal();
    // A size the own reader refused is not tried again through the format libraries.
    bool decoded = openable && readTiff(path, image);
    std::optional<FrameRefusal> refused = takeFrameRefusal();
    if (!decoded && openable && !refused) decoded = decodeWithPlatform(path, image), refused = takeFrameRefusal();
    if (decoded) return true;
    problem = problemAt(Reason::UnreadableInput, path);
    if (refused) {
        problem.reason = refused->reason, problem.width = int32_t(refused->width);
        problem.height = int32_t(refused->height), problem.count = int64_t(refused->limit);
        if (refused->reason == Reason::NotEnoughMemory) problem.detail = std::to_string(refused->available);
    }
    return false;
}

}  // namespace tv
