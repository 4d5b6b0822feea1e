// TIFF-family decoders: LibRaw for DNG and camera RAW (it declines ordinary TIFF), libtiff for every
// other TIFF. libtiff reads RGB and grey at 8, 16 or 32-bit float directly (strips or tiles, contiguous
// or planar, any compression, JPEG-in-TIFF as RGB) and everything else through its RGBA interface,
// which is asked for the file's own orientation so that nothing is reoriented.
#include <libraw/libraw.h>
#include <sys/stat.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "imageio/decoders.h"

namespace tv::decode {

namespace {

void silentDataError(void* data, const char*, const int) { *static_cast<bool*>(data) = true; }
void silentMemError(void*, const char*, const char*) {}

}  // namespace

bool decodeRaw(const std::string& path, Image16& image) {
    auto raw = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
    bool corrupt = false;
    raw->set_dataerror_handler(silentDataError, &corrupt);
    raw->set_memerror_handler(silentMemError, nullptr);
    auto& p = raw->imgdata.params;
    p.output_bps = 16;
    p.use_camera_wb = 1;
    p.output_color = 1;     // sRGB primaries
    p.gamm[0] = 1.0 / 2.4;  // sRGB transfer curve
    p.gamm[1] = 12.92;
    p.no_auto_bright = 1;  // every frame of a stack gets the same rendering
    p.user_flip = 0;       // as stored
    if (raw->open_file(path.c_str()) != LIBRAW_SUCCESS) return false;
    if (!validSize(raw->imgdata.sizes.width, raw->imgdata.sizes.height)) return false;
    if (raw->unpack() != LIBRAW_SUCCESS || corrupt) return false;
    if (raw->dcraw_process() != LIBRAW_SUCCESS || corrupt) return false;
    int err = 0;
    libraw_processed_image_t* out = raw->dcraw_make_mem_image(&err);
    if (!out) return false;
    std::unique_ptr<libraw_processed_image_t, void (*)(libraw_processed_image_t*)> guard(out, LibRaw::dcraw_clear_mem);
    if (out->type != LIBRAW_IMAGE_BITMAP || out->bits != 16 || (out->colors != 3 && out->colors != 1) ||
        !validSize(out->width, out->height))
        return false;
    image.reset(out->width, out->height);
    const auto* src = reinterpret_cast<const uint16_t*>(out->data);
    for (int32_t y = 0; y < image.height; ++y) {
        storeRow16(src + size_t(y) * image.width * out->colors, out->colors,
                   image.samples.data() + size_t(y) * image.width * 3, image.width);
    }
    return true;
}

namespace {

void silenceLibtiff() {
    static std::once_flag once;
    std::call_once(once, [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
    });
}

uint64_t fileSize(TIFF* tif) {
    struct stat st {};
    return fstat(TIFFFileno(tif), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

struct TiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};

// Reading the directory needs little; a strip or tile of a large image may need more (see largestBlock).
constexpr uint64_t kHeaderAllocationLimit = 64u << 20;

std::unique_ptr<TIFF, TiffCloser> openTiff(const std::string& path, uint64_t allocationLimit) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) return {nullptr, TiffCloser{}};
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(allocationLimit));
    std::unique_ptr<TIFF, TiffCloser> tif(TIFFOpenExt(path.c_str(), "r", options));
    TIFFOpenOptionsFree(options);
    return tif;
}

struct Layout {
    uint32_t width, height;
    uint16_t bits, samples, planar, format, photometric;
    int colorChannels;  // 1 grey or 3 RGB
    int alphaChannel;   // index of the alpha sample, or -1
    bool alphaAssociated;
};

uint16_t sampleTo16(const uint8_t* p, uint16_t bits) {
    if (bits == 8) return widen8To16(*p);
    if (bits == 16) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }
    float f;
    std::memcpy(&f, p, 4);
    if (!(f > 0.0f)) return 0;  // NaN too
    if (f >= 1.0f) return 65535;
    return static_cast<uint16_t>(f * 65535.0f + 0.5f);
}

// The most a byte of data expands to under a compression, or 0 where no bound is known (LZMA, ZSTD, JBIG and
// others, left to the library). CCITT codes at least one bit per row, so its bound is checked on rows.
uint64_t maxExpansion(uint16_t compression) {
    switch (compression) {
        case COMPRESSION_NONE:
            return 1;
        case COMPRESSION_PACKBITS:
            return 64;
        case COMPRESSION_LZW:
            return 4096;
        case COMPRESSION_DEFLATE:
        case COMPRESSION_ADOBE_DEFLATE:
            return 1032;
        case COMPRESSION_JPEG:
        case COMPRESSION_OJPEG:
            return 1024;  // two bits at least for a block of 64 samples
        default:
            return 0;
    }
}

// The bytes of the strips or tiles as far as the file holds them, and the most that one of them claims. Bytes
// that several blocks point at count once: a few hundred bytes shared by every strip hold no more data.
struct BlockBytes {
    uint64_t available = 0;
    uint64_t largest = 0;
    bool readable = true;
};

BlockBytes blockBytes(TIFF* tif) {
    BlockBytes b;
    const uint64_t size = fileSize(tif);
    const uint32_t blocks = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    std::vector<std::pair<uint64_t, uint64_t>> spans;  // [begin, end) of each block within the file
    for (uint32_t i = 0; i < blocks && b.readable; ++i) {
        int err = 0;
        const uint64_t offset = TIFFGetStrileOffsetWithErr(tif, i, &err);
        const uint64_t count = TIFFGetStrileByteCountWithErr(tif, i, &err);
        b.readable = err == 0;
        if (offset < size && count > 0) spans.emplace_back(offset, offset + std::min(count, size - offset));
        b.largest = std::max(b.largest, count);
    }
    std::sort(spans.begin(), spans.end());
    uint64_t covered = 0;  // the end of the bytes counted so far
    for (const auto& [begin, end] : spans) {
        if (end <= covered) continue;
        b.available += end - std::max(begin, covered);
        covered = end;
    }
    return b;
}

// Whether the blocks can decode to the image the directory claims. No data at all, or a compression this build
// cannot decode, never can.
bool dataCanHold(const BlockBytes& b, const Layout& L, uint16_t compression) {
    if (!b.readable || b.available == 0 || !TIFFIsCODECConfigured(compression)) return false;
    const uint64_t rowBytes = (uint64_t(L.width) * L.bits * L.samples + 7) / 8;
    switch (compression) {
        case COMPRESSION_CCITTRLE:
        case COMPRESSION_CCITTFAX3:
        case COMPRESSION_CCITTFAX4:
        case COMPRESSION_CCITTRLEW:
            return b.available * 8 >= L.height;
        default: {
            const uint64_t ratio = maxExpansion(compression);
            return ratio == 0 || canHold(b.available, rowBytes * L.height, ratio);
        }
    }
}

// The largest buffer a strip or tile of this file needs, decoded or as stored.
uint64_t largestBlock(TIFF* tif, const BlockBytes& b) {
    const uint64_t decoded = TIFFIsTiled(tif) ? TIFFTileSize64(tif) : TIFFStripSize64(tif);
    return std::max(decoded, b.largest) + (1u << 20);
}

// Decodes every strip or tile into stage: width x height pixels of L.samples interleaved 16-bit samples.
bool readStaged(TIFF* tif, const Layout& L, uint16_t* stage) {
    const size_t bytesPerSample = L.bits / 8;
    const uint16_t planes = L.planar == PLANARCONFIG_SEPARATE ? L.samples : 1;
    const uint16_t perBlock = L.planar == PLANARCONFIG_SEPARATE ? 1 : L.samples;
    const bool copyRows = L.bits == 16 && perBlock == L.samples;  // already the staging layout
    auto place = [&](const uint8_t* block, uint32_t bx, uint32_t by, uint32_t bw, uint32_t bh, uint16_t plane) {
        const uint32_t cols = std::min(bw, L.width - bx);
        for (uint32_t r = 0; r < bh && by + r < L.height; ++r) {
            const uint8_t* row = block + size_t(r) * bw * perBlock * bytesPerSample;
            uint16_t* dst = stage + (size_t(by + r) * L.width + bx) * L.samples;
            if (copyRows) {
                std::memcpy(dst, row, size_t(cols) * L.samples * 2);
                continue;
            }
            for (uint32_t c = 0; c < cols; ++c)
                for (uint16_t s = 0; s < perBlock; ++s)
                    dst[size_t(c) * L.samples + plane + s] =
                        sampleTo16(row + (size_t(c) * perBlock + s) * bytesPerSample, L.bits);
        }
    };
    if (TIFFIsTiled(tif)) {
        uint32_t tw = 0, th = 0;
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
        const tmsize_t size = TIFFTileSize(tif);
        if (tw == 0 || th == 0 || size <= 0 || uint64_t(tw) * th * perBlock * bytesPerSample > uint64_t(size))
            return false;
        std::vector<uint8_t> buf(size);
        for (uint16_t p = 0; p < planes; ++p)
            for (uint32_t y = 0; y < L.height; y += th)
                for (uint32_t x = 0; x < L.width; x += tw) {
                    if (TIFFReadEncodedTile(tif, TIFFComputeTile(tif, x, y, 0, p), buf.data(), size) < 0) return false;
                    place(buf.data(), x, y, tw, th, p);
                }
        return true;
    }
    uint32_t rps = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
    rps = std::min(std::max<uint32_t>(rps, 1), L.height);
    const tmsize_t size = TIFFStripSize(tif);
    if (size <= 0 || uint64_t(L.width) * rps * perBlock * bytesPerSample > uint64_t(size)) return false;
    std::vector<uint8_t> buf(size);
    for (uint16_t p = 0; p < planes; ++p)
        for (uint32_t y = 0; y < L.height; y += rps) {
            const uint32_t rows = std::min(rps, L.height - y);
            const tmsize_t want = tmsize_t(uint64_t(L.width) * rows * perBlock * bytesPerSample);
            if (TIFFReadEncodedStrip(tif, TIFFComputeStrip(tif, y, p), buf.data(), want) < want) return false;
            place(buf.data(), 0, y, L.width, rows, p);
        }
    return true;
}

bool decodeDirect(TIFF* tif, const Layout& L, Image16& image) {
    image.reset(static_cast<int32_t>(L.width), static_cast<int32_t>(L.height));
    if (L.samples == 3 && L.colorChannels == 3) return readStaged(tif, L, image.samples.data());  // plain RGB
    SampleBuffer stage(size_t(L.width) * L.height * L.samples, 0);
    if (!readStaged(tif, L, stage.data())) return false;
    const bool invert = L.photometric == PHOTOMETRIC_MINISWHITE;
    for (size_t i = 0, n = size_t(L.width) * L.height; i < n; ++i) {
        const uint16_t* s = stage.data() + i * L.samples;
        uint16_t rgb[3];
        for (int c = 0; c < 3; ++c) {
            uint16_t v = s[L.colorChannels == 1 ? 0 : c];
            if (invert) v = static_cast<uint16_t>(65535 - v);
            if (L.alphaChannel >= 0 && !L.alphaAssociated) v = overBlack(v, s[L.alphaChannel]);
            rgb[c] = v;
        }
        std::memcpy(image.samples.data() + i * 3, rgb, sizeof rgb);
    }
    return true;
}

bool decodeRgba(TIFF* tif, uint32_t width, uint32_t height, Image16& image) {
    char emsg[1024];
    if (!TIFFRGBAImageOK(tif, emsg)) return false;
    TIFFRGBAImage img;
    if (!TIFFRGBAImageBegin(&img, tif, 1, emsg)) return false;  // stop at the first damaged strip or tile
    // Ended on every way out, also when the buffers below do not fit.
    struct End {
        TIFFRGBAImage* img;
        ~End() { TIFFRGBAImageEnd(img); }
    } end{&img};
    img.req_orientation = img.orientation;  // as stored: no flip
    // Zeros where a damaged file stops.
    image.reset(static_cast<int32_t>(width), static_cast<int32_t>(height));
    std::vector<uint32_t, DefaultInitAllocator<uint32_t>> raster(size_t(width) * height, 0);
    if (!TIFFRGBAImageGet(&img, raster.data(), width, height)) return false;
    for (size_t i = 0; i < raster.size(); ++i) {
        // The RGBA interface hands out colour already associated with (multiplied by) its alpha.
        image.samples[3 * i] = widen8To16(static_cast<uint8_t>(TIFFGetR(raster[i])));
        image.samples[3 * i + 1] = widen8To16(static_cast<uint8_t>(TIFFGetG(raster[i])));
        image.samples[3 * i + 2] = widen8To16(static_cast<uint8_t>(TIFFGetB(raster[i])));
    }
    return true;
}

}  // namespace

bool decodeTiffLibrary(const std::string& path, Image16& image) {
    silenceLibtiff();
    std::unique_ptr<TIFF, TiffCloser> tif = openTiff(path, kHeaderAllocationLimit);
    if (!tif) return false;
    Layout L{};
    TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &L.width);
    TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &L.height);
    if (!validSize(L.width, L.height)) return false;
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &L.bits);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &L.samples);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &L.planar);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &L.format);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_COMPRESSION, &compression);
    const bool hasPhotometric = TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &L.photometric) == 1;

    const bool jpegYCbCr = hasPhotometric && L.photometric == PHOTOMETRIC_YCBCR && compression == COMPRESSION_JPEG;
    if (jpegYCbCr) {
        TIFFSetField(tif.get(), TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        L.photometric = PHOTOMETRIC_RGB;
    }
    const bool depthOk = ((L.bits == 8 || L.bits == 16) && L.format == SAMPLEFORMAT_UINT) ||
                         (L.bits == 32 && L.format == SAMPLEFORMAT_IEEEFP);
    L.colorChannels = L.photometric == PHOTOMETRIC_RGB ? 3 : 1;
    const bool modelOk =
        hasPhotometric &&
        ((L.photometric == PHOTOMETRIC_RGB && L.samples >= 3) ||
         ((L.photometric == PHOTOMETRIC_MINISBLACK || L.photometric == PHOTOMETRIC_MINISWHITE) && L.samples >= 1));
    // A tiny file claiming a huge image is refused before any buffer is sized; a file that passes may have
    // the library allocate as much as its largest strip or tile needs.
    const BlockBytes blocks = blockBytes(tif.get());
    if (!dataCanHold(blocks, L, compression)) return false;
    const uint64_t blockLimit = largestBlock(tif.get(), blocks);
    if (blockLimit > kHeaderAllocationLimit) {
        tif = openTiff(path, blockLimit);
        if (!tif) return false;
        if (jpegYCbCr) TIFFSetField(tif.get(), TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
    if (depthOk && modelOk && (L.planar == PLANARCONFIG_CONTIG || L.planar == PLANARCONFIG_SEPARATE)) {
        L.alphaChannel = -1;
        uint16_t extraCount = 0;
        uint16_t* extraTypes = nullptr;
        if (TIFFGetField(tif.get(), TIFFTAG_EXTRASAMPLES, &extraCount, &extraTypes) == 1 && extraCount > 0 &&
            L.samples > L.colorChannels && extraTypes[0] != EXTRASAMPLE_UNSPECIFIED) {
            L.alphaChannel = L.colorChannels;
            L.alphaAssociated = extraTypes[0] == EXTRASAMPLE_ASSOCALPHA;
        }
        return decodeDirect(tif.get(), L, image);
    }
    return decodeRgba(tif.get(), L.width, L.height, image);
}

}  // namespace tv::decode
