// TIFF writer. Entries are sorted by tag; values longer than 4 bytes follow their IFD at even offsets;
// the pixel data starts at the next multiple of 16. The file is written under an exclusively created
// temporary name and renamed into place only when complete; an existing FIFO or device is written through.
#include "imageio/tiff_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>

#include "base/file_helpers.h"
#include "imageio/output_file.h"

namespace tv {
namespace {

// The pixel data is written straight from memory as the file's little-endian samples.
static_assert(std::endian::native == std::endian::little);

// One IFD entry before it is laid out. value holds little-endian bytes; for a flagged entry they
// are only a placeholder, because the offset that belongs there is known only after later parts of
// the header have been laid out.
struct PendingEntry {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    std::vector<uint8_t> value;
    bool stripOffset = false;
    bool exifPointer = false;
};

// Overwrites bytes that must already exist; neither this nor put32 grows the buffer.
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
std::vector<uint8_t> le16s(std::initializer_list<uint16_t> values) {
    std::vector<uint8_t> out;
    for (uint16_t v : values) out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8)});
    return out;
}
std::vector<uint8_t> le32s(std::initializer_list<uint32_t> values) {
    std::vector<uint8_t> out;
    for (uint32_t v : values) out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
    return out;
}

// Field types as TIFF numbers them: 3 is SHORT, 4 LONG, 5 RATIONAL.
PendingEntry shortEntry(uint16_t tag, uint16_t v) { return {tag, 3, 1, le16s({v})}; }
PendingEntry longEntry(uint16_t tag, uint32_t v) { return {tag, 4, 1, le32s({v})}; }
PendingEntry rationalEntry(uint16_t tag, uint32_t num, uint32_t den) {
    // A zero denominator becomes 1, so 300/0 is stored as 300/1. The count is one although the
    // value takes eight bytes, which appendIfd therefore places outside the entry.
    return {tag, 5, 1, le32s({num, den == 0 ? 1u : den})};
}
// An empty string adds no entry, so its tag is absent from the file. The count includes the
// closing zero byte, as TIFF asks for ASCII values: "abc" has count 4 and still fits inside the
// entry.
void addString(std::vector<PendingEntry>& entries, uint16_t tag, const std::string& s) {
    if (s.empty()) return;
    std::vector<uint8_t> bytes(s.begin(), s.end());
    bytes.push_back(0);
    // Braced initialisers are evaluated in order, so the size is taken before bytes is moved from.
    entries.push_back({tag, 2, static_cast<uint32_t>(bytes.size()), std::move(bytes)});
}
// The count is the number of bytes, so type must be one with one-byte elements, such as 1 (BYTE)
// or 7 (UNDEFINED).
void addBytes(std::vector<PendingEntry>& entries, uint16_t tag, uint16_t type, const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) return;
    entries.push_back({tag, type, static_cast<uint32_t>(bytes.size()), bytes});
}

// The texts that describe where the image comes from (entries are put in tag order afterwards).
void addDescription(std::vector<PendingEntry>& entries, const OutputMetadata& m) {
    addString(entries, 271, m.make);
    addString(entries, 272, m.model);
    addString(entries, 305, m.software);
    addString(entries, 306, m.dateTime);
    addString(entries, 315, m.artist);
    addString(entries, 33432, m.copyright);
}

// Appends an IFD and its out-of-line values; returns the buffer positions of the flagged value fields.
// Offsets are origin plus the position in buf (buf standing at origin in its file).
void appendIfd(std::vector<uint8_t>& buf, const std::vector<PendingEntry>& entries, size_t& stripField,
               size_t& exifField, uint32_t origin = 0) {
    const size_t start = buf.size();
    buf.resize(start + 2 + entries.size() * 12 + 4, 0);
    put16(buf, start, static_cast<uint16_t>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
        const PendingEntry& e = entries[i];
        const size_t at = start + 2 + i * 12;
        put16(buf, at, e.tag);
        put16(buf, at + 2, e.type);
        put32(buf, at + 4, e.count);
        const size_t field = at + 8;
        if (e.stripOffset) {
            stripField = field;
        } else if (e.exifPointer) {
            exifField = field;
        } else if (e.value.size() <= 4) {
            std::copy(e.value.begin(), e.value.end(), buf.begin() + static_cast<ptrdiff_t>(field));
        } else {
            if (buf.size() % 2) buf.push_back(0);
            put32(buf, field, origin + static_cast<uint32_t>(buf.size()));
            buf.insert(buf.end(), e.value.begin(), e.value.end());
        }
    }
}

// An IFD of entries (in tag order, one of each tag), pointed at from field; nothing when there are none.
void appendEntriesIfd(std::vector<uint8_t>& buf, const std::vector<ExifEntry>& entries, size_t field,
                      uint32_t origin = 0) {
    if (entries.empty()) return;
    if (buf.size() % 2) buf.push_back(0);
    if (field != SIZE_MAX) put32(buf, field, origin + static_cast<uint32_t>(buf.size()));
    std::vector<PendingEntry> ifd;
    for (const auto& e : entries) ifd.push_back({e.tag, e.type, e.count, e.value});
    std::stable_sort(ifd.begin(), ifd.end(), [](auto& a, auto& b) { return a.tag < b.tag; });
    ifd.erase(std::unique(ifd.begin(), ifd.end(), [](auto& a, auto& b) { return a.tag == b.tag; }), ifd.end());
    size_t unused1 = 0, unused2 = 0;
    appendIfd(buf, ifd, unused1, unused2, origin);
}

// The EXIF IFD of the carried entries, pointed at from exifField.
void appendExifIfd(std::vector<uint8_t>& buf, const OutputMetadata& m, size_t exifField, uint32_t origin = 0) {
    appendEntriesIfd(buf, m.exifEntries, exifField, origin);
}

// Leaves 268435456 bytes below 4 GiB for the header; at six bytes per pixel it allows 671088640
// pixels.
constexpr uint64_t kMaxPixelBytes = 4026531840ull;

// The header, then the pixels straight from memory; flushed to the device when flush.
bool writeImage(int fd, const std::vector<uint8_t>& header, const Image16& image, uint64_t pixelBytes, bool flush) {
    // Each step runs only if the one before succeeded; the pixels must follow the header directly,
    // since the strip offset equals the header's size.
    return writeFully(fd, header.data(), header.size()) && writeFully(fd, image.samples.data(), pixelBytes) &&
           (!flush || ::fsync(fd) == 0);
}

// An existing FIFO or device is written through and stays what it is: opened for writing, never created,
// truncated or replaced. Only a block device holds on to what it is given, so only it is flushed.
bool writeThrough(const std::string& path, const std::vector<uint8_t>& header, const Image16& image,
                  uint64_t pixelBytes, bool flush, Problem& problem) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        problem = problemAt(Reason::OutputNotCreated, path, systemText(errno));
        return false;
    }
    const bool written = writeImage(fd, header, image, pixelBytes, flush);
    if (::close(fd) != 0 || !written) {
        problem = problemAt(Reason::OutputDiskError, path, systemText(errno));
        return false;
    }
    return true;
}

}  // namespace

std::vector<uint8_t> buildTiffHeader(const Image16& image, const OutputMetadata& m) {
    const uint64_t pixelBytes = uint64_t(image.width) * uint64_t(image.height) * 6;
    std::vector<uint8_t> buf;
    buf.reserve(64 * 1024);
    buf.insert(buf.end(), {'I', 'I', 42, 0, 8, 0, 0, 0});

    std::vector<PendingEntry> entries = {
        longEntry(256, static_cast<uint32_t>(image.width)),
        longEntry(257, static_cast<uint32_t>(image.height)),
        {258, 3, 3, le16s({16, 16, 16})},
        shortEntry(259, 1),
        shortEntry(262, 2),
        {273, 4, 1, le32s({0}), true, false},
        shortEntry(274, 1),
        shortEntry(277, 3),
        longEntry(278, static_cast<uint32_t>(image.height)),
        longEntry(279, static_cast<uint32_t>(pixelBytes)),
        rationalEntry(282, m.xResolutionNumerator, m.xResolutionDenominator),
        rationalEntry(283, m.yResolutionNumerator, m.yResolutionDenominator),
        shortEntry(284, 1),
        shortEntry(296, m.resolutionUnit),
    };
    addDescription(entries, m);
    addBytes(entries, 700, 1, m.xmp);
    addBytes(entries, 33723, 7, m.iptc);
    if (!m.exifEntries.empty()) entries.push_back({34665, 4, 1, le32s({0}), false, true});
    addBytes(entries, 34675, 7, m.iccProfile);
    std::stable_sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.tag < b.tag; });

    size_t stripField = 0, exifField = 0;
    appendIfd(buf, entries, stripField, exifField);

    appendExifIfd(buf, m, exifField);
    while (buf.size() % 16) buf.push_back(0);
    put32(buf, stripField, static_cast<uint32_t>(buf.size()));
    return buf;
}

std::vector<uint8_t> ifdAt(const std::vector<ExifEntry>& entries, uint32_t origin) {
    std::vector<uint8_t> buf;
    appendEntriesIfd(buf, entries, SIZE_MAX, origin);
    return buf;
}

std::vector<uint8_t> exifBlock(const OutputMetadata& m) {
    std::vector<uint8_t> buf = {'I', 'I', 42, 0, 8, 0, 0, 0};
    std::vector<PendingEntry> entries = {
        shortEntry(274, m.orientation),
        rationalEntry(282, m.xResolutionNumerator, m.xResolutionDenominator),
        rationalEntry(283, m.yResolutionNumerator, m.yResolutionDenominator),
        shortEntry(296, m.resolutionUnit),
    };
    addDescription(entries, m);
    addString(entries, 270, m.imageDescription);
    if (!m.exifEntries.empty()) entries.push_back({34665, 4, 1, le32s({0}), false, true});
    // The GPS pointer is placed like the EXIF one, as a value flagged "strip offset" (the block has no strip).
    if (!m.gpsEntries.empty()) entries.push_back({34853, 4, 1, le32s({0}), true, false});
    std::stable_sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.tag < b.tag; });
    size_t gpsField = SIZE_MAX, exifField = SIZE_MAX;
    appendIfd(buf, entries, gpsField, exifField);
    appendExifIfd(buf, m, exifField);
    appendEntriesIfd(buf, m.gpsEntries, gpsField);
    return buf;
}

bool writeTiff(const std::string& path, const Image16& image, const OutputMetadata& metadata, Problem& problem) {
    const uint64_t pixelBytes =
        uint64_t(image.width > 0 ? image.width : 0) * uint64_t(image.height > 0 ? image.height : 0) * 6;
    // A buffer that does not hold the image it claims counts as empty.
    const bool empty = image.width < 1 || image.height < 1 || image.samples.empty();
    if (empty || (pixelBytes <= kMaxPixelBytes && image.samples.size() * 2 != pixelBytes)) {
        problem = problemAt(Reason::EmptyImage, path);
        return false;
    }
    if (pixelBytes > kMaxPixelBytes) {
        problem = problemAt(Reason::TiffTooLarge, path);
        return false;
    }
    const std::vector<uint8_t> header = buildTiffHeader(image, metadata);
    if (header.size() + pixelBytes >= (uint64_t(1) << 32)) {
        problem = problemAt(Reason::TiffWithMetadataTooLarge, path);
        return false;
    }

    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0 &&
        (S_ISFIFO(existing.st_mode) || S_ISCHR(existing.st_mode) || S_ISBLK(existing.st_mode)))
        return writeThrough(path, header, image, pixelBytes, S_ISBLK(existing.st_mode), problem);

    OutputFile file;
    if (!file.begin(path, false, problem)) return false;
    if (!writeImage(file.descriptor(), header, image, pixelBytes, false)) {
        problem = file.diskError();
        return false;
    }
    return file.finish(problem);
}

}  // namespace tv
