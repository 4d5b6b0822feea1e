// Strip index and row-range reads. The index reads the file's layout by the same rules as the own reader
// and accepts exactly three 16-bit unsigned samples per pixel, RGB, uncompressed, interleaved, upright, in
// strips whose bytes lie inside the file.
#include "imageio/strip_access.h"

#include <algorithm>
#include <cerrno>
#include <climits>

#include "imageio/tiff_layout.h"

namespace tv {
bool buildStripIndex(const std::string& path, TiffStripIndex& index) {
    // Reset first and filled only after the last check, so a false result leaves an empty index.
    index = TiffStripIndex{};
    TiffFile file;
    if (!file.open(path)) return false;
    TiffLayout l;
    if (!readTiffLayout(file, l)) return false;
    // Exactly three 16-bit unsigned samples per pixel, RGB, uncompressed, interleaved, upright, in strips,
    // with BitsPerSample, PhotometricInterpretation and SamplesPerPixel present.
    if (l.width < 1 || l.height < 1 || l.notTheImage() || !l.bitsThree16 || l.tiled || l.compression != 1 ||
        l.photometric != 2 || l.samplesPerPixel != 3 || l.planarConfiguration != 1 || l.orientation != 1 ||
        !l.unsignedSamples())
        return false;
    if (l.width > INT32_MAX || l.height > INT32_MAX) return false;
    const uint32_t capped = std::min<uint32_t>(l.rowsPerStrip, INT32_MAX);
    // A RowsPerStrip of 0, or one at or above the height (often the largest 32-bit value), means a
    // single strip of all rows.
    const uint32_t rps = (capped >= 1 && capped < l.height) ? capped : l.height;
    // Rounded up: 100 rows in strips of 32 give 131 / 32 = 4 strips, and rowsOf(3) is the 4 rows
    // left over.
    const uint64_t strips = (uint64_t(l.height) + rps - 1) / rps;
    if (l.stripOffsets.size() != strips) return false;
    const uint64_t rowBytes = uint64_t(l.width) * 6;
    auto rowsOf = [&](uint64_t i) { return std::min<uint64_t>(rps, l.height - i * rps); };
    std::vector<uint64_t> offsets(l.stripOffsets.begin(), l.stripOffsets.end());
    std::vector<uint64_t> counts(l.stripByteCounts.begin(), l.stripByteCounts.end());
    // Uncompressed strips have a known size, so missing byte counts can be computed.
    if (counts.empty()) {
        counts.resize(strips);
        for (uint64_t i = 0; i < strips; ++i) counts[i] = rowsOf(i) * rowBytes;
    } else if (counts.size() != strips) {
        return false;
    }
    for (uint64_t i = 0; i < strips; ++i) {
        const uint64_t need = rowsOf(i) * rowBytes;
        // A count may exceed the need but not fall short of it, and only the needed bytes must lie
        // inside the file.
        if (counts[i] < need || !file.inside(offsets[i], need)) return false;
    }
    index.path = path;
    index.width = static_cast<int32_t>(l.width);
    index.height = static_cast<int32_t>(l.height);
    index.rowsPerStrip = static_cast<int32_t>(rps);
    index.bigEndian = file.bigEndian;
    index.stripOffsets = std::move(offsets);
    index.stripByteCounts = std::move(counts);
    return true;
}

bool readStripRows(const TiffStripIndex& index, int32_t rowStart, int32_t rowEnd, Image16& image,
                   Problem& problem) {
    // The range is cut to the image: with 100 rows, 90 to 120 becomes 90 to 100. A reversed or
    // fully outside range becomes empty and gives an empty image and true.
    const int32_t start = std::clamp(rowStart, 0, std::max(index.height, 0));
    const int32_t end = std::clamp(rowEnd, start, std::max(index.height, start));
    if (start == end || index.width <= 0) {
        image = Image16{};
        return true;
    }
    // An image that already has the right size keeps its buffer, so a caller reading equal bands
    // one after another does not allocate each time.
    if (image.width != index.width || image.height != end - start ||
        image.samples.size() != size_t(index.width) * size_t(end - start) * 3)
        image.reset(index.width, end - start);
    return readStripRowsInto(index, start, end, image.samples.data(), problem);
}

// Unlike readStripRows this does not cut the range: one that is empty or outside the image returns
// true with rows untouched. rows needs room for (end - start) * width * 3 samples.
bool readStripRowsInto(const TiffStripIndex& index, int32_t start, int32_t end, uint16_t* rows, Problem& problem) {
    if (start < 0 || end > index.height || start >= end || index.width <= 0) return true;
    TiffFile file;
    return openStripFile(index, file, problem) && readStripRowsInto(index, file, start, end, rows, problem);
}

bool openStripFile(const TiffStripIndex& index, TiffFile& file, Problem& problem) {
    // Fails only when no descriptor is left either; the file's header is not judged here, since
    // the index already holds the layout.
    if (!file.open(index.path) && file.fd < 0) {
        problem = problemAt(Reason::StripOpenFailed, index.path, systemText(errno));
        return false;
    }
    return true;
}

// Takes a file opened once by openStripFile, so many ranges can be read without opening it again.
bool readStripRowsInto(const TiffStripIndex& index, const TiffFile& file, int32_t start, int32_t end, uint16_t* rows,
                       Problem& problem) {
    if (start < 0 || end > index.height || start >= end || index.width <= 0) return true;
    const uint64_t rowBytes = uint64_t(index.width) * 6;
    // The index must come from buildStripIndex, which ensures at least one row per strip and one
    // offset for each strip.
    const int64_t R = index.rowsPerStrip;
    for (int64_t s = start / R; s <= (end - 1) / R; ++s) {
        const int64_t a = std::max<int64_t>(s * R, start);
        // b is the last row, inclusive. With strips of 32, rows 30 to 70 (end exclusive) are read
        // as 30 to 31, 32 to 63 and 64 to 69.
        const int64_t b = std::min<int64_t>({s * R + R, index.height, end}) - 1;
        if (b < a) continue;
        // The offset skips the strip's rows before a, while the destination counts from start, so
        // the pieces join without gaps.
        const uint64_t offset = index.stripOffsets[s] + uint64_t(a - s * R) * rowBytes;
        errno = 0;
        if (!file.readAt(offset, rows + uint64_t(a - start) * index.width * 3, uint64_t(b - a + 1) * rowBytes)) {
            problem = problemAt(Reason::StripReadFailed, index.path, systemText(errno));
            return false;
        }
    }
    // Swapped in one pass after all strips are read. A failed read returns earlier, leaving rows
    // partly filled and in the file's byte order.
    if (index.bigEndian) {
        const size_t count = size_t(end - start) * size_t(index.width) * 3;
        for (size_t i = 0; i < count; ++i) rows[i] = static_cast<uint16_t>(rows[i] >> 8 | rows[i] << 8);
    }
    return true;
}

}  // namespace tv
