// Own TIFF reader: reads the pixel layout of the first IFD, checks the accepted family, verifies that the
// strips cover the image inside the file before the image is sized, then reads strip by strip into one
// reused buffer and converts each row.
#include "imageio/tiff_reader.h"

#include <algorithm>
#include <cstring>

#include "imageio/decoders.h"
#include "imageio/tiff_reader_kernels.h"

namespace tv {

namespace {

// The reader's view of a layout: absent tags take their TIFF defaults.
struct ReaderLayout {
    uint32_t width, height, bitsPerSample, samplesPerPixel, rowsPerStrip;
    const std::vector<uint32_t>& stripOffsets;
    const std::vector<uint32_t>& stripByteCounts;
};

bool accepted(const TiffLayout& l) {
    if (l.width == 0 || l.height == 0 || l.notTheImage()) return false;
    if (l.compression != 1 || l.planarConfiguration != 1 || !l.unsignedSamples() || l.orientation != 1 ||
        l.bitsUnreadable || l.bitsMixed)
        return false;
    if (!frameFits(l.width, l.height)) return false;
    const uint32_t bits = l.bitsPerSample.empty() ? 16 : l.bitsPerSample[0];
    const int64_t spp = l.samplesPerPixel < 0 ? 3 : l.samplesPerPixel;
    const int64_t photometric = l.photometric < 0 ? 2 : l.photometric;
    if (bits != 8 && bits != 16) return false;
    if (spp != 1 && spp != 3 && spp != 4) return false;
    const bool rgb = spp >= 3 && photometric == 2;
    const bool grey = spp == 1 && photometric == 1;
    return (rgb || grey) && !l.stripOffsets.empty();
}

// The strip walk without reading: every strip used must have a sufficient byte count and lie inside the
// file, and the strips must reach the image height. Strips of a well-formed file do not overlap, so
// their total cannot exceed the file size either; checking that keeps a tiny file from sizing a huge
// image from the same few bytes listed again and again.
bool stripsCoverImage(const TiffFile& file, const ReaderLayout& s, uint32_t rowsPerStrip, uint64_t rowBytes) {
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
    TiffLayout layout;
    if (!readTiffLayout(file, layout) || !accepted(layout)) return false;
    const ReaderLayout s{layout.width,
                         layout.height,
                         layout.bitsPerSample.empty() ? 16u : layout.bitsPerSample[0],
                         layout.samplesPerPixel < 0 ? 3u : static_cast<uint32_t>(layout.samplesPerPixel),
                         layout.rowsPerStrip,
                         layout.stripOffsets,
                         layout.stripByteCounts};

    const uint32_t rowsPerStrip = s.rowsPerStrip == 0 ? s.height : s.rowsPerStrip;
    const uint32_t bytesPerPixel = s.bitsPerSample / 8u * s.samplesPerPixel;
    const uint64_t rowBytes = uint64_t(s.width) * bytesPerPixel;
    if (!stripsCoverImage(file, s, rowsPerStrip, rowBytes)) return false;

    const int32_t width = static_cast<int32_t>(s.width);
    // The strips cover every row, so the samples are not cleared first; a read that fails clears the rows it
    // had not yet filled, so that a stop leaves zeros there, never what the buffer held before.
    image.resizeForOverwrite(width, static_cast<int32_t>(s.height));
    auto stopAt = [&](uint32_t row) {
        decode::clearRowsFrom(image, row);
        return false;
    };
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
                if (!file.readAt(offset, dst, part * rowBytes)) return stopAt(r + done);
            } else {
                buffer.resize(part * rowBytes);
                if (!file.readAt(offset, buffer.data(), buffer.size())) return stopAt(r + done);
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
