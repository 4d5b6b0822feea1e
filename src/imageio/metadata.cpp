// Metadata capture: make, model, resolution, software, date, artist, copyright, XMP, IPTC, ICC and the
// EXIF entries (MakerNote and the Interoperability pointer dropped), converted to little-endian by type.
#include "imageio/metadata.h"

#include <algorithm>
#include <cstring>

namespace tv {
namespace {

// The comparison comes before the lookup, so a type number from a damaged file cannot index past
// the 14 entries. The 0 it gives then is what readEntryValue refuses.
uint32_t typeSize(uint16_t type) {
    static const uint32_t kSizes[14] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
    return type <= 13 ? kSizes[type] : 0;
}

// Cuts at the first zero byte, so padding or a second string behind it is dropped; a value without
// a zero is taken whole.
std::string textOf(const std::vector<uint8_t>& v) {
    const auto end = std::find(v.begin(), v.end(), uint8_t(0));
    return std::string(v.begin(), end);
}

// Reverses each number in place. A rational (5, 10) is two 32-bit numbers swapped one by one, so
// its unit is 4, not 8: 00 00 00 01 00 00 00 02 becomes 01 00 00 00 02 00 00 00. Byte-sized types
// fall to the default and stay as they are.
void toLittleEndian(uint16_t type, std::vector<uint8_t>& v) {
    size_t unit = 0;
    switch (type) {
        case 3:
        case 8:
            unit = 2;
            break;
        case 4:
        case 9:
        case 11:
        case 13:
        case 5:
        case 10:
            unit = 4;
            break;
        case 12:
            unit = 8;
            break;
        default:
            return;
    }
    for (size_t i = 0; i + unit <= v.size(); i += unit) std::reverse(v.begin() + i, v.begin() + i + unit);
}

}  // namespace

bool readEntryValue(const TiffFile& file, const TiffEntry& entry, std::vector<uint8_t>& value) {
    const uint32_t size = typeSize(entry.type);
    if (size == 0) return false;
    // Multiplied in 64 bits, so a huge count cannot wrap to a small size, and limited before the
    // buffer is allocated.
    const uint64_t bytes = uint64_t(entry.count) * size;
    if (bytes > 16u * 1024 * 1024) return false;
    // A count of 0 succeeds with an empty value, so callers check the size before they take
    // numbers from it.
    if (bytes <= 4) {
        value.assign(entry.value, entry.value + bytes);
        return true;
    }
    // Read into a buffer of its own, so value keeps its old bytes when the read fails. The bytes
    // stay in the file's order.
    std::vector<uint8_t> out(bytes);
    if (!file.readAt(file.u32(entry.value), out.data(), out.size())) return false;
    value.swap(out);
    return true;
}

void setExifDimensions(OutputMetadata& m, int32_t width, int32_t height) {
    for (ExifEntry& e : m.exifEntries) {
        if (e.tag != 40962 && e.tag != 40963) continue;  // PixelXDimension, PixelYDimension
        const uint32_t v = uint32_t(e.tag == 40962 ? width : height);
        // Exif entries are held little-endian, so the low byte goes first: a width of 300 (0x012C)
        // is stored as 2C 01 00 00. Type and count are replaced too, because the entry may have
        // held a 16-bit value.
        e.type = 4, e.count = 1, e.value = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    }
}

void captureMetadata(const std::string& path, OutputMetadata& m) {
    TiffFile file;
    if (file.open(path)) captureFromTiff(file, m);
}

// The first pass fills the plain fields and only notes where the EXIF and GPS directories lie;
// both are read after it. A field whose tag is absent or unreadable keeps what m held.
void captureFromTiff(TiffFile& file, OutputMetadata& m) {
    std::vector<TiffEntry> entries;
    if (!readFirstIfd(file, entries)) return;
    uint32_t exifOffset = 0, gpsOffset = 0;
    std::vector<uint8_t> v;
    for (const auto& e : entries) {
        if (!readEntryValue(file, e, v)) continue;
        switch (e.tag) {
            case 270:
                m.imageDescription = textOf(v);
                break;
            case 271:
                m.make = textOf(v);
                break;
            case 272:
                m.model = textOf(v);
                break;
            case 282:
            case 283:
                // Only the size is checked, not the type. A zero denominator is replaced by 1, so
                // 72/0 is kept as 72/1.
                if (v.size() >= 8) {
                    const uint32_t num = file.u32(v.data()), den = file.u32(v.data() + 4);
                    (e.tag == 282 ? m.xResolutionNumerator : m.yResolutionNumerator) = num;
                    (e.tag == 282 ? m.xResolutionDenominator : m.yResolutionDenominator) = den == 0 ? 1 : den;
                }
                break;
            case 274:
                if (v.size() >= 2) m.orientation = file.u16(v.data());
                break;
            case 296:
                if (v.size() >= 2) m.resolutionUnit = file.u16(v.data());
                break;
            case 305: {
                std::string s = textOf(v);
                // An empty string leaves the software name m already had, whereas the other text
                // fields are overwritten even by an empty one.
                if (!s.empty()) m.software = std::move(s);
                break;
            }
            case 306:
                m.dateTime = textOf(v);
                break;
            case 315:
                m.artist = textOf(v);
                break;
            case 33432:
                m.copyright = textOf(v);
                break;
            case 700:
                m.xmp = v;
                break;
            case 33723:
                m.iptc = v;
                break;
            case 34675:
                m.iccProfile = v;
                break;
            case 34665:
                if (v.size() >= 4) exifOffset = file.u32(v.data());
                break;
            case 34853:
                if (v.size() >= 4) gpsOffset = file.u32(v.data());
                break;
            default:
                break;
        }
    }
    // The EXIF IFD without the maker's note (its offsets point into the file it came from) and the
    // Interoperability pointer; the GPS IFD whole.
    std::vector<TiffEntry> ifd;
    if (exifOffset != 0 && readIfdAt(file, exifOffset, ifd, 256)) {
        for (const auto& e : ifd) {
            if (!readEntryValue(file, e, v)) continue;
            if (e.tag == 37500 || e.tag == 40965) continue;
            // v is still in the file's byte order here; the entries kept in m are little-endian
            // whatever the source was.
            if (file.bigEndian) toLittleEndian(e.type, v);
            m.exifEntries.push_back({e.tag, e.type, e.count, v});
        }
    }
    if (gpsOffset != 0 && readIfdAt(file, gpsOffset, ifd, 128)) {
        // Cleared only once the GPS directory has been read, so a failed read leaves the earlier
        // entries in place.
        m.gpsEntries.clear();
        for (const auto& e : ifd) {
            if (!readEntryValue(file, e, v)) continue;
            if (file.bigEndian) toLittleEndian(e.type, v);
            m.gpsEntries.push_back({e.tag, e.type, e.count, v});
        }
    }
}

}  // namespace tv
