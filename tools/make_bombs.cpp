// Writes small files that decode to real pixels far beyond what a stack needs, the way a hostile or broken file
// can: 16384 x 16384 grey PNG and TIFF (Deflate, and zstd and LZMA where libtiff has them) of zero rows, a CCITT G4
// TIFF of 60000 x 60000, a lossless WebP of 16383 x 16383 and a progressive arithmetic-coded JPEG of 65500 x 65500
// (small images whose headers claim those sizes, as a decoder sizes its buffers from them), and an old-style JPEG
// TIFF of 65535 x 3067 whose strip holds a few bytes. A loader must refuse each before it sizes the image.
//   make_bombs --out DIR
#include <cstddef>
#include <cstdint>
#include <cstdio>  // jpeglib.h needs size_t and FILE declared first
#include <cstring>

#include <jpeglib.h>
#include <tiffio.h>
#include <webp/encode.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

void save(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

void be32(Bytes& b, uint32_t v) { b.insert(b.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}); }

void chunk(Bytes& png, const char* type, const Bytes& data) {
    be32(png, uint32_t(data.size()));
    const size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    be32(png, uint32_t(crc32(0, png.data() + start, uInt(png.size() - start))));
}

// A grey 8-bit PNG of side x side zero pixels, its rows deflated for real.
void writePng(const std::filesystem::path& path, uint32_t side) {
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}, header;
    be32(header, side), be32(header, side);
    header.insert(header.end(), {8, 0, 0, 0, 0});
    chunk(png, "IHDR", header);
    z_stream z{};
    deflateInit(&z, 9);
    Bytes row(size_t(side) + 1, 0), out(1 << 20), data;
    for (uint32_t y = 0; y < side; ++y) {
        z.next_in = row.data(), z.avail_in = uInt(row.size());
        const int flush = y + 1 == side ? Z_FINISH : Z_NO_FLUSH;
        do {
            z.next_out = out.data(), z.avail_out = uInt(out.size());
            deflate(&z, flush);
            data.insert(data.end(), out.data(), out.data() + (out.size() - z.avail_out));
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    chunk(png, "IDAT", data);
    chunk(png, "IEND", {});
    save(path, png);
}

// A TIFF of zero rows through libtiff's own codec.
bool writeTiff(const std::filesystem::path& path, uint32_t side, uint16_t compression, uint16_t bits) {
    if (!TIFFIsCODECConfigured(compression)) return false;
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif) return false;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, side);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, side);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(1));
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, bits == 1 ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, side);
    std::vector<uint8_t> row((size_t(side) * bits + 7) / 8, 0);
    bool ok = true;
    for (uint32_t y = 0; y < side && ok; ++y) ok = TIFFWriteScanline(tif, row.data(), y, 0) == 1;
    TIFFClose(tif);
    return ok;
}

// A small image's lossless WebP with its header's size made side x side (14 bits each, less one).
void writeWebp(const std::filesystem::path& path, uint32_t side) {
    const uint8_t pixel[3] = {0, 0, 0};
    uint8_t* encoded = nullptr;
    const size_t size = WebPEncodeLosslessRGB(pixel, 1, 1, 3, &encoded);
    Bytes webp(encoded, encoded + size);
    WebPFree(encoded);
    // RIFF, size, WEBP, "VP8L", chunk size, then the signature 0x2f and 14 + 14 bits of width - 1 and height - 1.
    const uint32_t w = side - 1, h = side - 1;
    uint32_t bits = w | (h << 14) | (uint32_t(webp[21 + 3] & 0xF0) << 24);
    for (int i = 0; i < 4; ++i) webp[21 + i] = uint8_t(bits >> (8 * i));
    save(path, webp);
}

// A small progressive arithmetic-coded JPEG whose frame header says side x side.
void writeJpeg(const std::filesystem::path& path, uint16_t side) {
    jpeg_compress_struct c{};
    jpeg_error_mgr e{};
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    unsigned char* data = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &data, &size);
    c.image_width = 16, c.image_height = 16, c.input_components = 3, c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    c.arith_code = TRUE;
    jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    std::vector<uint8_t> row(16 * 3, 0);
    for (int y = 0; y < 16; ++y) {
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    Bytes jpeg(data, data + size);
    free(data);
    jpeg_destroy_compress(&c);
    for (size_t i = 2; i + 9 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] >= 0xC0 && jpeg[i + 1] <= 0xCF && jpeg[i + 1] != 0xC4 &&
            jpeg[i + 1] != 0xC8 && jpeg[i + 1] != 0xCC) {
            jpeg[i + 5] = uint8_t(side >> 8), jpeg[i + 6] = uint8_t(side);
            jpeg[i + 7] = uint8_t(side >> 8), jpeg[i + 8] = uint8_t(side);
            break;
        }
    save(path, jpeg);
}

// An old-style JPEG TIFF (compression 6) of 65535 x 3067 RGB whose one strip is a few bytes.
void writeOldJpegTiff(const std::filesystem::path& path) {
    Bytes t = {'I', 'I', 42, 0, 8, 0, 0, 0};
    struct Entry {
        uint16_t tag, type;
        uint32_t count, value;
    };
    const std::vector<Entry> entries = {{256, 4, 1, 65535}, {257, 4, 1, 3067}, {258, 3, 1, 8}, {259, 3, 1, 6},
                                        {262, 3, 1, 6},     {273, 4, 1, 200},  {277, 3, 1, 3}, {278, 4, 1, 3067},
                                        {279, 4, 1, 13}};
    auto put16 = [&](uint16_t v) { t.insert(t.end(), {uint8_t(v), uint8_t(v >> 8)}); };
    auto put32 = [&](uint32_t v) { t.insert(t.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}); };
    put16(uint16_t(entries.size()));
    for (const Entry& e : entries) {
        put16(e.tag), put16(e.type), put32(e.count);
        put32(e.type == 3 ? e.value & 0xFFFF : e.value);
    }
    put32(0);
    t.resize(200, 0);
    t.insert(t.end(), {0xFF, 0xD8, 0xFF, 0xDB, 0, 4, 0, 0, 0xFF, 0xD9, 0, 0, 0});
    save(path, t);
}

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path out;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--out") == 0) out = argv[i + 1];
    if (out.empty()) {
        std::fprintf(stderr, "usage: make_bombs --out DIR\n");
        return 2;
    }
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    std::filesystem::create_directories(out);
    writePng(out / "png_16384x16384.png", 16384);
    writeTiff(out / "tiff_deflate_16384x16384.tif", 16384, COMPRESSION_ADOBE_DEFLATE, 8);
    writeTiff(out / "tiff_zstd_16384x16384.tif", 16384, COMPRESSION_ZSTD, 8);
    writeTiff(out / "tiff_lzma_16384x16384.tif", 16384, COMPRESSION_LZMA, 8);
    writeTiff(out / "tiff_g4_60000x60000.tif", 60000, COMPRESSION_CCITTFAX4, 1);
    writeWebp(out / "webp_lossless_16383x16383.webp", 16383);
    writeJpeg(out / "jpeg_arithmetic_65500x65500.jpg", 65500);
    writeOldJpegTiff(out / "tiff_old_jpeg_65535x3067.tif");
    return 0;
}
