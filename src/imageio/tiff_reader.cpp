// Own TIFF reader: walks the first IFD into a tag state, checks the accepted family, verifies that the
// strips cover the image inside the file before the image is sized, then reads strip by strip into one
// reused buffer and converts each row.
#include "imageio/tiff_reader.h"

#include <algorithm>
#include <cstring>

#include "imageio/tiff_reader_kernels.h"

namespace tv {

uint32_t readTiffScalar(const TiffFile& file, const TiffEntry& entry) {
    switch (entry.type) {
        case 1:
        case 6:
            return entry.value[0];
        case 3:
        case 8:
            return file.u16(entry.value);
        default:
            return file.u32(entry.value);
    }
}

bool readTiffArray(const TiffFile& file, const TiffEntry& entry, std::vector<uint32_t>& values) {
    uint32_t elementSize;
    switch (entry.type) {
        case 3:
        case 8:
            elementSize = 2;
            break;
        case 4:
        case 9:
        case 11:
        case 13:
            elementSize = 4;
            break;
        default:
            return false;
    }
    if (entry.count < 1 || entry.count > 65536) return false;
    const uint64_t bytes = uint64_t(entry.count) * elementSize;
    if (bytes > file.size) return false;
    std::vector<uint8_t> raw(bytes);
    if (bytes <= 4) {
        std::memcpy(raw.data(), entry.value, bytes);
    } else if (!file.readAt(file.u32(entry.value), raw.data(), bytes)) {
        return false;
    }
    std::vector<uint32_t> out(entry.count);
    for (uint32_t i = 0; i < entry.count; ++i)
        out[i] = elementSize == 2 ? file.u16(raw.data() + 2 * i) : file.u32(raw.data() + 4 * i);
    values.swap(out);
    return true;
}

namespace {

struct TiffTagState {
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t bitsPerSample = 16;
    bool bitsConsistent = true;
    uint16_t compression = 1;
    uint16_t photometric = 2;
    std::vector<uint32_t> stripOffsets;
    uint16_t orientation = 1;
    uint16_t samplesPerPixel = 3;
    uint32_t rowsPerStrip = 0;
    std::vector<uint32_t> stripByteCounts;
    uint16_t planarConfiguration = 1;
    uint16_t sampleFormat = 1;
};

void applyEntry(const TiffFile& file, const TiffEntry& e, TiffTagState& s) {
    switch (e.tag) {
        case 256:
            s.width = readTiffScalar(file, e);
            break;
        case 257:
            s.height = readTiffScalar(file, e);
            break;
        case 259:
            s.compression = static_cast<uint16_t>(readTiffScalar(file, e));
            break;
        case 262:
            s.photometric = static_cast<uint16_t>(readTiffScalar(file, e));
            break;
        case 274:
            s.orientation = static_cast<uint16_t>(readTiffScalar(file, e));
            break;
        case 277:
            s.samplesPerPixel = static_cast<uint16_t>(readTiffScalar(file, e));
            break;
        case 278:
            s.rowsPerStrip = readTiffScalar(file, e);
            break;
        case 284:
            s.planarConfiguration = static_cast<uint16_t>(readTiffScalar(file, e));
            break;
        case 258: {
            std::vector<uint32_t> bits;
            if (!readTiffArray(file, e, bits) || bits.empty()) {
                s.bitsConsistent = false;
                break;
            }
            s.bitsPerSample = static_cast<uint16_t>(bits[0]);
            for (uint32_t b : bits)
                if (b != bits[0]) s.bitsConsistent = false;
            break;
        }
        case 273:
            readTiffArray(file, e, s.stripOffsets);
            break;
        case 279:
            readTiffArray(file, e, s.stripByteCounts);
            break;
        case 339: {
            std::vector<uint32_t> formats;
            if (!readTiffArray(file, e, formats) || formats.empty()) break;
            s.sampleFormat = static_cast<uint16_t>(formats[0]);
            for (uint32_t f : formats)
                if (f != 1) s.sampleFormat = 0;
            break;
        }
        default:
            break;
    }
}

bool accepted(const TiffTagState& s) {
    if (s.width == 0 || s.height == 0) return false;
    if (s.compression != 1 || s.planarConfiguration != 1 || s.sampleFormat != 1 || s.orientation != 1 ||
        !s.bitsConsistent)
        return false;
    if (s.width > 65536 || s.height > 65536) return false;
    if (s.bitsPerSample != 8 && s.bitsPerSample != 16) return false;
    if (s.samplesPerPixel != 1 && s.samplesPerPixel != 3 && s.samplesPerPixel != 4) return false;
    const bool rgb = s.samplesPerPixel >= 3 && s.photometric == 2;
    const bool grey = s.samplesPerPixel == 1 && s.photometric == 1;
    return (rgb || grey) && !s.stripOffsets.empty();
}

// The strip walk without reading: every strip used must have a sufficient byte count and lie inside the
// file, and the strips must reach the image height. Strips of a well-formed file do not overlap, so
// their total cannot exceed the file size either; checking that keeps a tiny file from sizing a huge
// image from the same few bytes listed again and again.
bool stripsCoverImage(const TiffFile& file, const TiffTagState& s, uint32_t rowsPerStrip, uint64_t rowBytes) {
    uint64_t total = 0;
    uint32_t r = 0;
    for (size_t strip = 0; strip < s.stripOffsets.size() && r < s.height; ++strip) {
        const uint32_t rows = std::min(s.height - r, rowsPerStrip);
        const uint64_t needed = uint64_t(rows) * rowBytes;
        if (strip < s.stripByteCounts.size() && s.stripByteCounts[strip] < needed) return false;
        if (!file.inside(s.stripOffsets[strip], needed)) return false;
        total += needed;
        r += rows;
    }
    return r == s.height && total <= file.size;
}

}  // namespace

bool readTiff(const std::string& path, Image16& image) {
    TiffFile file;
    if (!file.open(path)) return false;
    std::vector<TiffEntry> entries;
    if (!readFirstIfd(file, entries)) return false;
    TiffTagState s;
    for (const auto& e : entries) applyEntry(file, e, s);
    if (!accepted(s)) return false;

    const uint32_t rowsPerStrip = s.rowsPerStrip == 0 ? s.height : s.rowsPerStrip;
    const uint32_t bytesPerPixel = s.bitsPerSample / 8u * s.samplesPerPixel;
    const uint64_t rowBytes = uint64_t(s.width) * bytesPerPixel;
    if (!stripsCoverImage(file, s, rowsPerStrip, rowBytes)) return false;

    const int32_t width = static_cast<int32_t>(s.width);
    image.reset(width, static_cast<int32_t>(s.height));
    const RowConverter convert = selectRowConverter(s.bitsPerSample, s.samplesPerPixel, file.bigEndian);
    // Samples already in the image's layout are read straight into it; all others pass through one reused
    // buffer of a few megabytes, a part of a strip at a time.
    const bool direct = convert == nullptr;
    const uint32_t rowsPerRead = static_cast<uint32_t>(std::max<uint64_t>(1, (4u << 20) / rowBytes));
    std::vector<uint8_t> buffer;
    uint32_t r = 0;
    for (size_t strip = 0; strip < s.stripOffsets.size() && r < s.height; ++strip) {
        const uint32_t rows = std::min(s.height - r, rowsPerStrip);
        for (uint32_t done = 0; done < rows;) {
            const uint32_t part = std::min(rows - done, rowsPerRead);
            const uint64_t offset = uint64_t(s.stripOffsets[strip]) + uint64_t(done) * rowBytes;
            uint16_t* dst = image.samples.data() + (uint64_t(r) + done) * s.width * 3;
            if (direct) {
                if (!file.readAt(offset, dst, part * rowBytes)) return false;
            } else {
                buffer.resize(part * rowBytes);
                if (!file.readAt(offset, buffer.data(), buffer.size())) return false;
                for (uint32_t row = 0; row < part; ++row)
                    convert(buffer.data() + row * rowBytes, dst + uint64_t(row) * s.width * 3, width);
            }
            done += part;
        }
        r += rows;
    }
    return true;  // stripsCoverImage guaranteed the strips reach the image height
}

}  // namespace tv
