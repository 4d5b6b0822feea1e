// Strip index and row-range reads. The index accepts exactly three 16-bit unsigned samples per pixel,
// RGB, uncompressed, interleaved, upright, in strips whose bytes lie inside the file.
#include "imageio/strip_access.h"

#include <algorithm>
#include <climits>

#include "imageio/tiff_file.h"

namespace tv {
namespace {

bool readStripIndexArray(const TiffFile& file, const TiffEntry& e, std::vector<uint64_t>& values) {
    uint32_t elementSize;
    if (e.type == 3)
        elementSize = 2;
    else if (e.type == 4)
        elementSize = 4;
    else
        return false;
    if (e.count < 1 || e.count > 1000000) return false;
    const uint64_t bytes = uint64_t(e.count) * elementSize;
    std::vector<uint8_t> raw(bytes);
    if (bytes <= 4) {
        std::copy(e.value, e.value + bytes, raw.begin());
    } else if (!file.readAt(file.u32(e.value), raw.data(), bytes)) {
        return false;
    }
    std::vector<uint64_t> out(e.count);
    for (uint32_t i = 0; i < e.count; ++i)
        out[i] = elementSize == 2 ? file.u16(raw.data() + 2 * i) : file.u32(raw.data() + 4 * i);
    values.swap(out);
    return true;
}

}  // namespace

bool buildStripIndex(const std::string& path, TiffStripIndex& index) {
    index = TiffStripIndex{};
    TiffFile file;
    if (!file.open(path)) return false;
    std::vector<TiffEntry> entries;
    if (!readFirstIfd(file, entries)) return false;

    uint32_t width = 0, height = 0, compression = 1, planar = 1, orientation = 1, sampleFormat = 1, rowsPerStrip = 0;
    int64_t photometric = -1, samplesPerPixel = 0;
    bool bitsOk = false, tiled = false;
    std::vector<uint64_t> offsets, counts, v;
    for (const auto& e : entries) {
        if (e.tag == 322 || e.tag == 323) {
            tiled = true;
            continue;
        }
        if (e.tag == 273) {
            readStripIndexArray(file, e, offsets);
            continue;
        }
        if (e.tag == 279) {
            readStripIndexArray(file, e, counts);
            continue;
        }
        if (!readStripIndexArray(file, e, v)) continue;
        const uint32_t first = static_cast<uint32_t>(v[0]);
        switch (e.tag) {
            case 256:
                width = first;
                break;
            case 257:
                height = first;
                break;
            case 258:
                if (v.size() == 3 && v[0] == 16 && v[1] == 16 && v[2] == 16) bitsOk = true;
                break;
            case 259:
                compression = first;
                break;
            case 262:
                photometric = first;
                break;
            case 274:
                orientation = first;
                break;
            case 277:
                samplesPerPixel = first;
                break;
            case 278:
                rowsPerStrip = static_cast<uint32_t>(std::min<uint64_t>(v[0], INT32_MAX));
                break;
            case 284:
                planar = first;
                break;
            case 339:
                sampleFormat = first;
                break;
            default:
                break;
        }
    }
    if (width < 1 || height < 1 || !bitsOk || tiled || compression != 1 || photometric != 2 || samplesPerPixel != 3 ||
        planar != 1 || orientation != 1 || sampleFormat != 1)
        return false;
    if (width > INT32_MAX || height > INT32_MAX) return false;
    const uint32_t rps = (rowsPerStrip >= 1 && rowsPerStrip < height) ? rowsPerStrip : height;
    const uint64_t strips = (uint64_t(height) + rps - 1) / rps;
    if (offsets.size() != strips) return false;
    const uint64_t rowBytes = uint64_t(width) * 6;
    auto rowsOf = [&](uint64_t i) { return std::min<uint64_t>(rps, height - i * rps); };
    if (counts.empty()) {
        counts.resize(strips);
        for (uint64_t i = 0; i < strips; ++i) counts[i] = rowsOf(i) * rowBytes;
    } else if (counts.size() != strips) {
        return false;
    }
    for (uint64_t i = 0; i < strips; ++i) {
        const uint64_t need = rowsOf(i) * rowBytes;
        if (counts[i] < need || !file.inside(offsets[i], need)) return false;
    }
    index.path = path;
    index.width = static_cast<int32_t>(width);
    index.height = static_cast<int32_t>(height);
    index.rowsPerStrip = static_cast<int32_t>(rps);
    index.bigEndian = file.bigEndian;
    index.stripOffsets = std::move(offsets);
    index.stripByteCounts = std::move(counts);
    return true;
}

bool readStripRows(const TiffStripIndex& index, int32_t rowStart, int32_t rowEnd, Image16& image,
                   std::string& message) {
    const int32_t start = std::clamp(rowStart, 0, std::max(index.height, 0));
    const int32_t end = std::clamp(rowEnd, start, std::max(index.height, start));
    if (start == end || index.width <= 0) {
        image = Image16{};
        return true;
    }
    if (image.width != index.width || image.height != end - start ||
        image.samples.size() != size_t(index.width) * size_t(end - start) * 3)
        image.reset(index.width, end - start);
    TiffFile file;
    if (!file.open(index.path) && file.fd < 0) {
        message = "无法打开源 TIFF 文件读取条带数据。";
        return false;
    }
    const uint64_t rowBytes = uint64_t(index.width) * 6;
    const int64_t R = index.rowsPerStrip;
    for (int64_t s = start / R; s <= (end - 1) / R; ++s) {
        const int64_t a = std::max<int64_t>(s * R, start);
        const int64_t b = std::min<int64_t>({s * R + R, index.height, end}) - 1;
        if (b < a) continue;
        const uint64_t offset = index.stripOffsets[s] + uint64_t(a - s * R) * rowBytes;
        if (!file.readAt(offset, image.samples.data() + uint64_t(a - start) * index.width * 3,
                         uint64_t(b - a + 1) * rowBytes)) {
            message = "读取源 TIFF 条带像素数据时发生 I/O 错误。";
            return false;
        }
    }
    if (index.bigEndian) {
        for (auto& sample : image.samples) sample = static_cast<uint16_t>(sample >> 8 | sample << 8);
    }
    return true;
}

}  // namespace tv
