// One tag walk for the pixel layout: scalars through the value field, arrays of up to 65536 elements.
#include "imageio/tiff_layout.h"

#include <cstring>

namespace tv {

// Collects the tags that describe how a TIFF's pixels are stored. readTiffLayout reads the first
// IFD, which also fixes the byte order, then walks the entries with readTiffScalar for single
// numbers and readTiffArray for lists. It fails only when the directory cannot be read; whether
// the layout is usable is for callers to decide from the fields. unsignedSamples is one such test
// and also holds for an empty list.
bool TiffLayout::unsignedSamples() const {
    for (uint32_t f : sampleFormats)
        if (f != 1) return false;
    return true;
}

// The type's width matters: a big-endian SHORT 1 is stored as 00 01 00 00, which u16 reads as 1
// but u32 would read as 65536. The count is not looked at and no offset is followed.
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
    // Bounds the allocation below to 65536 * 4 bytes, whatever count the file claims.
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
    // values changes only on success, so a failed read leaves the caller's list as it was.
    values.swap(out);
    return true;
}

bool readTiffLayout(TiffFile& file, TiffLayout& layout) {
    std::vector<TiffEntry> entries;
    if (!readFirstIfd(file, entries)) return false;
    // Drops values from an earlier file, but only once the directory is read, so a failed call
    // leaves layout untouched.
    layout = TiffLayout{};
    for (const TiffEntry& e : entries) {
        switch (e.tag) {
            case 254:
                // Only bit 0 marks a reduced-resolution image; the other bits have meanings of
                // their own.
                layout.reducedResolution = (readTiffScalar(file, e) & 1) != 0;
                break;
            case 256:
                layout.width = readTiffScalar(file, e);
                break;
            case 257:
                layout.height = readTiffScalar(file, e);
                break;
            case 258: {
                std::vector<uint32_t> bits;
                if (!readTiffArray(file, e, bits)) {
                    layout.bitsUnreadable = true;
                    break;
                }
                // Depths of 5, 6, 5 set bitsMixed; 16, 16, 16 sets bitsThree16; four times 16 sets
                // neither. bits[0] exists because readTiffArray refuses a count of 0.
                for (uint32_t b : bits)
                    if (b != bits[0]) layout.bitsMixed = true;
                if (bits.size() == 3 && bits[0] == 16 && bits[1] == 16 && bits[2] == 16) layout.bitsThree16 = true;
                layout.bitsPerSample.swap(bits);
                break;
            }
            case 259:
                layout.compression = readTiffScalar(file, e);
                break;
            case 262:
                layout.photometric = readTiffScalar(file, e);
                break;
            case 273:
                readTiffArray(file, e, layout.stripOffsets);
                break;
            case 274:
                layout.orientation = readTiffScalar(file, e);
                break;
            case 277:
                layout.samplesPerPixel = readTiffScalar(file, e);
                break;
            case 278:
                layout.rowsPerStrip = readTiffScalar(file, e);
                break;
            case 279:
                // An unreadable list looks like an absent one, and buildStripIndex then derives
                // the sizes from the rows.
                readTiffArray(file, e, layout.stripByteCounts);
                break;
            case 284:
                layout.planarConfiguration = readTiffScalar(file, e);
                break;
            case 322:
            case 323:
                // Either tile dimension is enough to mark the file as tiled; its value is not
                // read.
                layout.tiled = true;
                break;
            case 339:
                readTiffArray(file, e, layout.sampleFormats);
                break;
            case 50706:
                layout.dng = true;
                break;
            default:
                break;
        }
    }
    return true;
}

}  // namespace tv
