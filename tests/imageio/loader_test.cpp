/*
 * Checks that image files of many formats decode to the expected 16-bit RGB samples, and that
 * unusable ones are refused with the right reason. Small writers and a TIFF builder make the
 * inputs in a scratch directory; the tests then load them and compare exactly where the coding is
 * lossless, or within a few 8-bit steps where it is lossy. Many tests also hold stderr captured,
 * so that a format library printing a message of its own fails them. The last tests set limits
 * outside any object, which must be put back before the next load.
 */
#include "imageio/loader.h"
#include "base/large_buffers_internal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <new>

#include <jpeglib.h>  // after <cstdio>: it needs FILE
#include <png.h>
#include <tiffio.h>
#include <webp/encode.h>

#include "base/large_buffers.h"
#include "imageio/frame_budget.h"
#include "imageio/image_writers.h"
#include "imageio/strip_access.h"
#include "imageio/tiff_reader.h"
#include "test_support.h"
#include "tiff_builder.h"

using namespace tv;
using tvtest::TiffBuilder;

namespace {

// Redirects file descriptor 2 while alive; text() returns what was written to it.
class StderrCapture {
public:
    // Pending output is flushed before descriptor 2 is switched, so that text written earlier goes
    // to the real stderr and is not counted as captured. The duplicate in saved_ is what restore()
    // later puts back.
    StderrCapture() : path_(dir_.file("stderr")) {
        std::fflush(stderr);
        saved_ = dup(2);
        int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    // Covers a test that leaves early through an ASSERT, before it has called text(); otherwise
    // the rest of the process would go on writing to the scratch file.
    ~StderrCapture() { restore(); }
    // Reading ends the capture: stderr is put back first, which also flushes what is still
    // buffered into the file. Output after this call is not seen, so tests call it last.
    std::string text() {
        restore();
        return tvtest::readFile(path_);
    }

private:
    void restore() {
        // The value -1 marks a capture already ended, so the destructor does nothing after text()
        // and no descriptor is closed twice.
        if (saved_ < 0) return;
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    // Must be declared before path_, because members are initialised in this order and path_ is
    // built from dir_. It is also destroyed after path_, when the destructor body has already
    // released the file in it.
    tvtest::ScratchDir dir_;
    std::string path_;
    int saved_ = -1;
};

// rows holds h packed rows of equal length, already in the PNG's own byte order, so 16-bit samples
// must come high byte first. The palette and the transparency table are written only when they are
// not empty.
void writePng(const std::string& path, int w, int h, int depth, int colorType, const std::vector<uint8_t>& rows,
              const std::vector<png_color>& palette = {}, const std::vector<uint8_t>& trns = {}) {
    FILE* f = std::fopen(path.c_str(), "wb");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_set_IHDR(png, info, w, h, depth, colorType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    if (!trns.empty()) png_set_tRNS(png, info, trns.data(), static_cast<int>(trns.size()), nullptr);
    png_write_info(png, info);
    // The row length follows from the data: a 13 x 7 RGB image of 16 bits has 546 bytes, so 78 a
    // row. h must not be 0.
    const size_t rowBytes = rows.size() / h;
    for (int y = 0; y < h; ++y) png_write_row(png, rows.data() + rowBytes * y);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
}

// px holds interleaved 8-bit samples without row padding, and components must agree with space: 3
// for JCS_RGB, 4 for JCS_CMYK, 1 for JCS_GRAYSCALE.
void writeJpeg(const std::string& path, int w, int h, int components, J_COLOR_SPACE space,
               const std::vector<uint8_t>& px) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    FILE* f = std::fopen(path.c_str(), "wb");
    jpeg_stdio_dest(&c, f);
    c.image_width = w;
    c.image_height = h;
    c.input_components = components;
    c.in_color_space = space;
    // The defaults are chosen from in_color_space, so that must be set first, and the quality goes
    // after them because this call would reset it.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 100, TRUE);
    jpeg_start_compress(&c, TRUE);
    // jpeg_write_scanlines advances next_scanline itself, which is what ends the loop.
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<uint8_t*>(px.data()) + size_t(c.next_scanline) * w * components;
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::fclose(f);
}

// Uses EXPECT because a gtest ASSERT cannot return from a function with a result. After a failed
// load the image still comes back, possibly empty, so callers that index into it rely on the load
// having worked.
Image16 load(const std::string& path) {
    Image16 img;
    Problem message;
    EXPECT_TRUE(loadImage(path, img, message)) << path << " " << message;
    return img;
}

// Red rises from 0 to 65535 across the width and green down the height, with blue flat, so that
// lossy codecs stay close to it. Both w and h must be at least 2, since the steps divide by w - 1
// and h - 1.
Image16 smoothImage(int w, int h) {
    Image16 img;
    img.reset(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            img.samples[(size_t(y) * w + x) * 3] = static_cast<uint16_t>(x * 65535 / (w - 1));
            img.samples[(size_t(y) * w + x) * 3 + 1] = static_cast<uint16_t>(y * 65535 / (h - 1));
            img.samples[(size_t(y) * w + x) * 3 + 2] = 30000;
        }
    return img;
}

// The division drops the remainder: 30000 / 257 gives 116, which from8() widens to 29812.
// Comparing a decoded file with from8(to8(image)) therefore leaves this rounding out of the
// measured error.
std::vector<uint8_t> to8(const Image16& img) {
    std::vector<uint8_t> out(img.samples.size());
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(img.samples[i] / 257);
    return out;
}

Image16 from8(const std::vector<uint8_t>& rgb, int w, int h) {
    Image16 img;
    img.reset(w, h);
    for (size_t i = 0; i < rgb.size(); ++i) img.samples[i] = widen8To16(rgb[i]);
    return img;
}

}  // namespace

// A path that does not exist has its own reason, while an empty file and a directory are both
// unreadable input. Each problem must also carry the path that was asked for.
TEST(Loader, MissingEmptyAndDirectory) {
    tvtest::ScratchDir dir;
    StderrCapture capture;
    Image16 img;
    Problem message;
    EXPECT_FALSE(loadImage(dir.file("none.tif"), img, message));
    EXPECT_EQ(message, problemAt(Reason::NoSuchInput, dir.file("none.tif")));
    tvtest::writeFile(dir.file("empty.jpg"), "");
    EXPECT_FALSE(loadImage(dir.file("empty.jpg"), img, message));
    EXPECT_EQ(message, problemAt(Reason::UnreadableInput, dir.file("empty.jpg")));
    EXPECT_FALSE(loadImage(dir.path.string(), img, message));
    EXPECT_EQ(message, problemAt(Reason::UnreadableInput, dir.path.string()));
    // The length 8 is the size of the PNG signature. The file is thus recognisable as PNG, but the
    // bytes after it form no valid chunk, so the failure comes from the content and not from an
    // unknown type.
    tvtest::writeFile(dir.file("junk.png"), std::string("\x89PNG\r\n\x1a\n", 8) + std::string(50, '\x01'));
    EXPECT_FALSE(loadImage(dir.file("junk.png"), img, message));
    EXPECT_EQ(capture.text(), "");
}

TEST(Loader, PngVariants) {
    tvtest::ScratchDir dir;
    StderrCapture capture;
    // 16-bit RGB, big-endian in the file.
    const Image16 src = tvtest::patternImage(13, 7, 11);
    // Splits each sample high byte first, as PNG stores 16-bit data; swapped bytes in the loader
    // would show up in the exact comparison below.
    std::vector<uint8_t> rows;
    for (uint16_t s : src.samples) rows.insert(rows.end(), {uint8_t(s >> 8), uint8_t(s)});
    writePng(dir.file("rgb16.png"), 13, 7, 16, PNG_COLOR_TYPE_RGB, rows);
    EXPECT_EQ(load(dir.file("rgb16.png")).samples, src.samples);

    // Palette with transparency: index 0 fully transparent, 1 opaque, 2 half transparent.
    const std::vector<png_color> palette = {{200, 100, 50}, {10, 20, 30}, {255, 255, 255}};
    writePng(dir.file("pal.png"), 3, 1, 8, PNG_COLOR_TYPE_PALETTE, {0, 1, 2}, palette, {0, 255, 128});
    const Image16 pal = load(dir.file("pal.png"));
    // White at alpha 128 over black: 65535 * 32896 / 65535, rounded, is 32896. The product is
    // about 2.16e9, past a signed 32-bit int but inside an unsigned one, hence the u suffixes.
    // Index 0 has a colour yet comes out black, because its alpha is 0.
    const uint16_t half = static_cast<uint16_t>((65535u * (128u * 257u) + 32767u) / 65535u);
    EXPECT_EQ(pal.samples, (SampleBuffer{0, 0, 0, 10 * 257, 20 * 257, 30 * 257, half, half, half}));

    // 8-bit grey.
    writePng(dir.file("grey.png"), 2, 1, 8, PNG_COLOR_TYPE_GRAY, {0, 255});
    EXPECT_EQ(load(dir.file("grey.png")).samples, (SampleBuffer{0, 0, 0, 65535, 65535, 65535}));

    // Wider than 65536: refused.
    writePng(dir.file("wide.png"), 65537, 1, 8, PNG_COLOR_TYPE_GRAY, std::vector<uint8_t>(65537, 1));
    Image16 img;
    Problem message;
    EXPECT_FALSE(loadImage(dir.file("wide.png"), img, message));
    EXPECT_EQ(message, problemAt(Reason::UnreadableInput, dir.file("wide.png")));
    EXPECT_EQ(capture.text(), "");
}

TEST(Loader, JpegVariants) {
    tvtest::ScratchDir dir;
    StderrCapture capture;
    const Image16 smooth = smoothImage(64, 48);
    writeJpeg(dir.file("rgb.jpg"), 64, 48, 3, JCS_RGB, to8(smooth));
    const Image16 rgb = load(dir.file("rgb.jpg"));
    EXPECT_EQ(rgb.width, 64);
    EXPECT_EQ(rgb.height, 48);
    // Allows less than six 8-bit steps for the JPEG loss, measured against the 8-bit input and not
    // the 16-bit original.
    EXPECT_LT(tvtest::maxDifference(rgb, from8(to8(smooth), 64, 48)), 6 * 257);

    // CMYK as Adobe writes it (inverted): C = 255 - 0.2 ink, M = 255 - 0.6 ink, Y = 255, K = 255 - 0.1 ink.
    std::vector<uint8_t> cmyk;
    for (int i = 0; i < 16 * 16; ++i) cmyk.insert(cmyk.end(), {204, 102, 255, 230});
    writeJpeg(dir.file("cmyk.jpg"), 16, 16, 4, JCS_CMYK, cmyk);
    const Image16 c = load(dir.file("cmyk.jpg"));
    ASSERT_EQ(c.width, 16);
    // Each ink is scaled by black: 204 * 230 / 255 is 184 for red, 102 * 230 / 255 is 92 for
    // green, and blue keeps 230 because its ink value is 255. The factor 257 widens these to 16
    // bits.
    const double expect[3] = {204.0 * 230 / 255 * 257, 102.0 * 230 / 255 * 257, 230.0 * 257};
    for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(c.samples[ch], expect[ch], 2 * 257) << ch;

    std::vector<uint8_t> grey(32 * 32, 77);
    writeJpeg(dir.file("grey.jpg"), 32, 32, 1, JCS_GRAYSCALE, grey);
    const Image16 g = load(dir.file("grey.jpg"));
    // Exact in spite of the lossy format: a flat image leaves only the mean of each block, and
    // quality 100 keeps that unchanged.
    EXPECT_EQ(g.samples[0], 77 * 257);
    EXPECT_EQ(g.samples[1], 77 * 257);

    const std::string whole = tvtest::readFile(dir.file("rgb.jpg"));
    // Half the file still has its headers. libjpeg on its own only warns when data ends early and
    // fills in the rest, so the loader has to turn that into a failure.
    tvtest::writeFile(dir.file("cut.jpg"), whole.substr(0, whole.size() / 2));
    Image16 img;
    Problem message;
    EXPECT_FALSE(loadImage(dir.file("cut.jpg"), img, message));
    EXPECT_EQ(message, problemAt(Reason::UnreadableInput, dir.file("cut.jpg")));
    EXPECT_EQ(capture.text(), "");
}

TEST(Loader, TiffThroughLibtiff) {
    tvtest::ScratchDir dir;
    StderrCapture capture;
    const Image16 src = tvtest::patternImage(37, 29, 21);
    tvtest::writeFile(dir.file("plain.tif"), tvtest::rgb16Tiff(src));
    const std::string plain = dir.file("plain.tif");
    struct Case {
        const char* name;
        const char* options;
    } cases[] = {{"lzw", "-c lzw"},
                 {"deflate", "-c zip"},
                 {"tiled", "-t -w 16 -l 16"},
                 {"tiled lzw big-endian", "-B -t -w 16 -l 32 -c lzw"}};
    for (const auto& c : cases) {
        const std::string out = dir.file(std::string(c.name) + ".tif");
        ASSERT_EQ(tvtest::shell(std::string("tiffcp ") + c.options + " '" + plain + "' '" + out + "'"), 0) << c.name;
        Image16 own;
        // Without this check the test could pass through the engine's own reader and say nothing
        // about libtiff. readTiff() must decline the file, after which load() must still give the
        // exact samples.
        EXPECT_FALSE(readTiff(out, own)) << c.name << " must take the library path";
        EXPECT_EQ(load(out).samples, src.samples) << c.name;
    }

    // Planar (one plane per channel), uncompressed 16-bit.
    TiffBuilder sep;
    std::vector<uint32_t> planeOffsets;
    // Starting at c and stepping by 3 picks one channel out of the interleaved samples. Each plane
    // becomes a strip of its own with 37 * 29 * 2 = 2146 bytes, the count given for all three
    // below.
    for (int c = 0; c < 3; ++c) {
        std::vector<uint8_t> plane;
        for (size_t i = c; i < src.samples.size(); i += 3) sep.put16(plane, src.samples[i]);
        planeOffsets.push_back(sep.addData(plane));
    }
    sep.entry(256, 4, {37});
    sep.entry(257, 4, {29});
    sep.entry(258, 3, {16, 16, 16});
    sep.entry(262, 3, {2});
    sep.entry(273, 4, planeOffsets);
    sep.entry(277, 3, {3});
    sep.entry(278, 4, {29});
    sep.entry(279, 4, {37 * 29 * 2, 37 * 29 * 2, 37 * 29 * 2});
    sep.entry(284, 3, {2});
    tvtest::writeFile(dir.file("planar.tif"), sep.build());
    EXPECT_EQ(load(dir.file("planar.tif")).samples, src.samples);

    // JPEG-compressed YCbCr TIFF arrives as RGB.
    const Image16 smooth = smoothImage(64, 48);
    TiffBuilder rgb8;
    const std::vector<uint8_t> smooth8 = to8(smooth);
    const uint32_t o8 = rgb8.addData(smooth8);
    rgb8.entry(256, 4, {64});
    rgb8.entry(257, 4, {48});
    rgb8.entry(258, 3, {8, 8, 8});
    rgb8.entry(262, 3, {2});
    rgb8.entry(273, 4, {o8});
    rgb8.entry(277, 3, {3});
    rgb8.entry(279, 4, {uint32_t(smooth8.size())});
    tvtest::writeFile(dir.file("rgb8.tif"), rgb8.build());
    // A JPEG strip must hold whole coding blocks, which are 16 rows high when chroma is halved,
    // hence -r 16.
    ASSERT_EQ(tvtest::shell("tiffcp -c jpeg:95 -r 16 '" + dir.file("rgb8.tif") + "' '" + dir.file("jpeg.tif") + "'"),
              0);
    EXPECT_LT(tvtest::maxDifference(load(dir.file("jpeg.tif")), from8(smooth8, 64, 48)), 8 * 257);

    // 32-bit float grey: clamped to 0..1 and scaled.
    TiffBuilder b;
    std::vector<uint8_t> px;
    // 0.5 scales to 32767.5 and rounds up to 32768; 1.5 and -1 lie outside the range and end at
    // 65535 and 0. The bits are copied with memcpy so that the builder can store them as plain
    // 32-bit words.
    for (float f : {0.0f, 0.5f, 1.5f, -1.0f}) {
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        b.put32(px, bits);
    }
    const uint32_t at = b.addData(px);
    b.entry(256, 4, {4});
    b.entry(257, 4, {1});
    b.entry(258, 3, {32});
    b.entry(259, 3, {1});
    b.entry(262, 3, {1});
    b.entry(273, 4, {at});
    b.entry(277, 3, {1});
    b.entry(278, 4, {1});
    b.entry(279, 4, {16});
    b.entry(339, 3, {3});
    tvtest::writeFile(dir.file("float.tif"), b.build());
    EXPECT_EQ(load(dir.file("float.tif")).samples,
              (SampleBuffer{0, 0, 0, 32768, 32768, 32768, 65535, 65535, 65535, 0, 0, 0}));

    // Orientation 6 is read as stored, not rotated.
    const Image16 small = tvtest::patternImage(5, 3, 2);
    TiffBuilder o;
    std::vector<uint8_t> strip;
    for (uint16_t s : small.samples) o.put16(strip, s);
    const uint32_t so = o.addData(strip);
    o.entry(256, 4, {5});
    o.entry(257, 4, {3});
    o.entry(258, 3, {16, 16, 16});
    o.entry(262, 3, {2});
    o.entry(273, 4, {so});
    o.entry(274, 3, {6});
    o.entry(277, 3, {3});
    o.entry(279, 4, {uint32_t(strip.size())});
    tvtest::writeFile(dir.file("rot.tif"), o.build());
    const Image16 rot = load(dir.file("rot.tif"));
    // A rotated result would be 3 wide, so the width shows it even before the samples are
    // compared.
    EXPECT_EQ(rot.width, 5);
    EXPECT_EQ(rot.samples, small.samples);

    // Palette TIFF goes through the RGBA interface.
    TiffBuilder p;
    const uint32_t po = p.addData({0, 1});
    // A TIFF colour map lists all reds, then all greens, then all blues, 256 of each, so 256 + 1
    // is the green of index 1.
    std::vector<uint32_t> map(3 * 256, 0);
    map[0] = 65535, map[256 + 1] = 65535;  // index 0 red, index 1 green
    p.entry(256, 4, {2});
    p.entry(257, 4, {1});
    p.entry(258, 3, {8});
    p.entry(262, 3, {3});
    p.entry(273, 4, {po});
    p.entry(277, 3, {1});
    p.entry(279, 4, {2});
    p.entry(320, 3, map);
    tvtest::writeFile(dir.file("pal.tif"), p.build());
    EXPECT_EQ(load(dir.file("pal.tif")).samples, (SampleBuffer{65535, 0, 0, 0, 65535, 0}));
    EXPECT_EQ(capture.text(), "");
}

// Data that ends early fails on every path: the libtiff strip reader, its RGBA interface (palette), PNG and
// JPEG. Each file is consistent except that its compressed data stops part-way. The image decoded into is a
// reused frame of the same size: where the decoder stopped it holds zeros, nowhere the frame's old samples.
TEST(Loader, DataThatEndsEarlyFailsOnEveryPath) {
    tvtest::ScratchDir dir;
    StderrCapture capture;
    const Image16 src = tvtest::patternImage(64, 64, 5);
    // Works in three steps: libtiff writes a valid LZW file, the compressed strip is read back raw
    // and halved, and the builder wraps that half in a new directory at the same path. samples is
    // 3 for RGB and 1 for a palette.
    auto lzwStrip = [&](const std::string& path, uint16_t photometric, uint16_t samples) {
        TIFF* t = TIFFOpen(path.c_str(), "w");
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 64);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, 64);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
        // One strip for the whole image, so that halving its data cuts the picture part-way down.
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 64);
        std::vector<uint16_t> map(256);
        for (int i = 0; i < 256; ++i) map[i] = uint16_t(i * 257);
        if (photometric == PHOTOMETRIC_PALETTE) TIFFSetField(t, TIFFTAG_COLORMAP, map.data(), map.data(), map.data());
        std::vector<uint8_t> row(64 * samples);
        for (uint32_t y = 0; y < 64; ++y) {
            // A source row has 64 * 3 = 192 samples. RGB rows use them all, while palette rows are
            // 64 long and take the first 64 as indices.
            for (size_t i = 0; i < row.size(); ++i) row[i] = uint8_t(src.samples[y * 192 + i % 192] >> 8);
            TIFFWriteScanline(t, row.data(), y, 0);
        }
        TIFFClose(t);
        // The same directory over the first half of the compressed strip.
        t = TIFFOpen(path.c_str(), "r");
        std::vector<uint8_t> raw(TIFFRawStripSize(t, 0));
        TIFFReadRawStrip(t, 0, raw.data(), tmsize_t(raw.size()));
        TIFFClose(t);
        raw.resize(raw.size() / 2);
        TiffBuilder b;
        // The byte count written below is that of the shortened data. The directory therefore
        // agrees with the file, and the shortage appears only when the strip is decompressed.
        const uint32_t at = b.addData(raw);
        b.entry(256, 4, {64});
        b.entry(257, 4, {64});
        b.entry(258, 3, std::vector<uint32_t>(samples, 8));
        b.entry(259, 3, {5});
        b.entry(262, 3, {photometric});
        b.entry(273, 4, {at});
        b.entry(277, 3, {samples});
        b.entry(278, 4, {64});
        b.entry(279, 4, {uint32_t(raw.size())});
        if (photometric == PHOTOMETRIC_PALETTE) {
            std::vector<uint32_t> colormap;
            // The same ramp for red, green and blue makes the palette a grey scale.
            for (int c = 0; c < 3; ++c) colormap.insert(colormap.end(), map.begin(), map.end());
            b.entry(320, 3, colormap);
        }
        tvtest::writeFile(path, b.build());
    };
    lzwStrip(dir.file("rgb_lzw.tif"), PHOTOMETRIC_RGB, 3);
    lzwStrip(dir.file("palette_lzw.tif"), PHOTOMETRIC_PALETTE, 1);
    std::vector<uint8_t> rows;
    for (uint16_t v : src.samples) rows.push_back(uint8_t(v >> 8));
    writePng(dir.file("whole.png"), 64, 64, 8, PNG_COLOR_TYPE_RGB, rows);
    const std::string png = tvtest::readFile(dir.file("whole.png"));
    tvtest::writeFile(dir.file("cut.png"), png.substr(0, png.size() * 2 / 3));
    writeJpeg(dir.file("whole.jpg"), 64, 64, 3, JCS_RGB, rows);
    const std::string jpeg = tvtest::readFile(dir.file("whole.jpg"));
    tvtest::writeFile(dir.file("cut.jpg"), jpeg.substr(0, jpeg.size() / 2));
    for (const char* name : {"rgb_lzw.tif", "palette_lzw.tif", "cut.png", "cut.jpg"}) {
        Image16 img;
        img.resizeForOverwrite(64, 64);
        // Widening repeats one byte, as in 0xBEBE, so a value with two different bytes can only be
        // left over from before the load.
        std::fill(img.samples.begin(), img.samples.end(), uint16_t(0xBEEF));  // no 8-bit sample widens to it
        Problem message;
        EXPECT_FALSE(loadImage(dir.file(name), img, message)) << name;
        EXPECT_EQ(message, problemAt(Reason::UnreadableInput, dir.file(name)));
        // The size must survive the failed load. This is an ASSERT because the check of the last
        // row steps back 192 samples from the end and would leave the buffer if it were smaller.
        ASSERT_EQ(img.samples.size(), 64u * 64 * 3) << name;
        EXPECT_EQ(std::count(img.samples.begin(), img.samples.end(), uint16_t(0xBEEF)), 0) << name;
        // The last 192 samples are the bottom row, which lies past the point where the data stops
        // in each of these files.
        EXPECT_TRUE(std::all_of(img.samples.end() - 192, img.samples.end(), [](uint16_t v) { return v == 0; })) << name;
    }
    EXPECT_EQ(capture.text(), "");
}

// A file of a few hundred bytes that claims an 8000 x 8000 or 20000 x 20000 image is refused before any
// image is sized, in every format: the engine fails with the unreadable-input line inside an address-space
// limit of 160 MiB, where sizing the image would end in OUT_OF_MEMORY.
TEST(Loader, TinyFilesClaimingHugeImagesFailWithinLittleMemory) {
#if defined(TAMRIVOLEN_SANITIZED)
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
#endif
    tvtest::ScratchDir dir;
    // At six bytes a pixel the smaller claim alone is 8000 * 8000 * 6 = 384 MB and the larger one
    // 2.4 GB, both far past the limit of 163840 KiB.
    for (const char* size : {"8000", "20000"}) {
        const std::string folder = dir.file(size);
        ASSERT_EQ(tvtest::runProcess(TINY_CLAIMS_TOOL_BINARY, {"--out", folder, "--size", size}).exitCode, 0);
        const std::vector<std::string> names = tvtest::listDir(folder);
        // Fixes the number of files, so that the loop below cannot pass by running over an empty
        // folder.
        ASSERT_EQ(names.size(), 15u);
        for (const std::string& name : names) {
            const std::string file = folder + "/" + name;
            // The arguments after the script become $0, $1 and $2, so paths need no quoting of
            // their own. exec replaces the shell with the engine, which keeps the address-space
            // limit and hands its own exit code to the test.
            const auto r = tvtest::runProcess(
                "/bin/sh", {"-c",
                            "ulimit -v 163840; exec \"$0\" --stack --input \"$1\" --input \"$1\" --output \"$2\" "
                            "--align 0",
                            ENGINE_BINARY, file, dir.file("out.tif")});
            EXPECT_EQ(r.exitCode, 3) << size << " " << name;
            // Compares the whole of stderr, so an additional line from a format library fails the
            // test as well.
            EXPECT_EQ(r.err, "ERROR|IO_READ|无法读取图像文件：" + file + "\n") << size << " " << name;
        }
    }
    // The HEIF grid found by fuzzing that once grew the engine to the whole machine, where the shared data is.
    const std::string found = SOURCE_DIR "/../shared/data/hostile/heif_grid_claims_19789x19789.heic";
    // The sample file is optional; where it does not exist this part is passed over without a
    // failure.
    if (tvtest::fileExists(found)) {
        const auto r = tvtest::runProcess(
            "/bin/sh", {"-c", "ulimit -v 163840; exec \"$0\" --stack --input \"$1\" --input \"$1\" --output \"$2\"",
                        ENGINE_BINARY, found, dir.file("out.tif")});
        EXPECT_EQ(r.exitCode, 3);
        EXPECT_EQ(r.err, "ERROR|IO_READ|无法读取图像文件：" + found + "\n");
    }
    EXPECT_FALSE(tvtest::fileExists(dir.file("out.tif")));
}

TEST(Loader, WebpAndHeif) {
    tvtest::ScratchDir dir;
    StderrCapture capture;
    // Four RGBA pixels: opaque red, fully transparent green, an opaque dark colour and a half
    // transparent one. The green must come out black, since nothing of a colour with alpha 0
    // remains over black.
    std::vector<uint8_t> rgba = {255, 0, 0, 255, 0, 255, 0, 0, 10, 20, 30, 255, 100, 200, 50, 128};
    uint8_t* out = nullptr;
    const size_t size = WebPEncodeLosslessRGBA(rgba.data(), 2, 2, 8, &out);
    ASSERT_GT(size, 0u);
    // The encoder's buffer is copied into a string here, before WebPFree releases it.
    tvtest::writeFile(dir.file("a.webp"), std::string(reinterpret_cast<char*>(out), size));
    WebPFree(out);
    const Image16 w = load(dir.file("a.webp"));
    const uint32_t a = 128 * 257;
    // Widens the colour, multiplies by alpha and rounds to nearest. For 100 that is (25700 * 32896
    // + 32767) / 65535 = 12900, and the largest product still fits in 32 unsigned bits.
    auto over = [&](uint32_t c) { return uint16_t((c * 257 * a + 32767) / 65535); };
    EXPECT_EQ(w.samples,
              (SampleBuffer{65535, 0, 0, 0, 0, 0, 10 * 257, 20 * 257, 30 * 257, over(100), over(200), over(50)}));

    const Image16 smooth = smoothImage(64, 48);
    std::vector<uint8_t> rows;
    for (uint16_t s : smooth.samples) rows.insert(rows.end(), {uint8_t(s >> 8), uint8_t(s)});
    writePng(dir.file("src.png"), 64, 48, 16, PNG_COLOR_TYPE_RGB, rows);
    ASSERT_EQ(tvtest::shell("heif-enc -q 95 -o '" + dir.file("a.heic") + "' '" + dir.file("src.png") + "'"), 0);
    const Image16 h = load(dir.file("a.heic"));
    EXPECT_EQ(h.width, 64);
    EXPECT_EQ(h.height, 48);
    // A wider margin than for JPEG: less than twelve 8-bit steps, here against the 16-bit original
    // itself.
    EXPECT_LT(tvtest::maxDifference(h, smooth), 12 * 257);
    EXPECT_EQ(capture.text(), "");
}

TEST(Loader, SyntheticLinearDng) {
    // A synthetic linear (demosaiced) DNG: left half bright, right half dark, neutral colour.
    tvtest::ScratchDir dir;
    StderrCapture capture;
    const int w = 64, h = 32;  // the raw decoder takes nothing under 22 pixels a side
    TiffBuilder b;
    std::vector<uint8_t> px;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) b.put16(px, x < w / 2 ? 40000 : 4000);
    const uint32_t at = b.addData(px);
    b.entry(254, 4, {0});
    b.entry(256, 4, {uint32_t(w)});
    b.entry(257, 4, {uint32_t(h)});
    b.entry(258, 3, {16, 16, 16});
    b.entry(259, 3, {1});
    b.entry(262, 3, {34892});
    b.asciiEntry(271, "Test");
    b.asciiEntry(272, "Synthetic");
    b.entry(273, 4, {at});
    b.entry(277, 3, {3});
    b.entry(278, 4, {uint32_t(h)});
    b.entry(279, 4, {uint32_t(px.size())});
    b.entry(284, 3, {1});
    b.entry(50706, 1, {1, 4, 0, 0});
    b.asciiEntry(50708, "Test Synthetic");
    b.entry(50717, 4, {65535, 65535, 65535});
    b.entry(50721, 10, {10000, 10000, 0, 1, 0, 1, 0, 1, 10000, 10000, 0, 1, 0, 1, 0, 1, 10000, 10000});
    b.entry(50728, 5, {1, 1, 1, 1, 1, 1});
    b.entry(50778, 3, {21});
    tvtest::writeFile(dir.file("a.dng"), b.build());
    const Image16 img = load(dir.file("a.dng"));
    ASSERT_EQ(img.width, w);
    ASSERT_EQ(img.height, h);
    // Both samples are taken in the middle row, 24 pixels to either side of the edge at x = 32, so
    // that the change from bright to dark does not touch them.
    const uint16_t* left = &img.samples[(size_t(16) * w + 8) * 3];
    const uint16_t* right = &img.samples[(size_t(16) * w + 56) * 3];
    EXPECT_GT(left[1], right[1] + 10000);
    // Only the order of the halves and a neutral colour are checked, not exact levels, because the
    // raw decoder applies its own processing to the values.
    EXPECT_NEAR(left[0], left[1], 2000);
    EXPECT_NEAR(left[2], left[1], 2000);
    EXPECT_EQ(capture.text(), "");
}

namespace {

// A DNG of a flat scene (red 40000, green 20000, blue 5000) under a 2 x 2 colour filter array (pattern: the
// colours of the four sites, 0 red, 1 green, 2 blue). With previewFirst, the first directory holds a small
// RGB preview marked as reduced resolution and the raw data sits in a SubIFD, as cameras write it;
// otherwise the raw data is the first directory.
std::string cfaDng(int w, int h, std::array<uint32_t, 4> pattern, bool previewFirst) {
    TiffBuilder b;
    const uint16_t level[3] = {40000, 20000, 5000};
    std::vector<uint8_t> raw;
    // The parity of y and x selects the site in the 2 x 2 pattern. With {0, 1, 1, 2}, an odd row
    // and an odd column give site 3, which is blue, so 5000 is stored.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) b.put16(raw, level[pattern[(y & 1) * 2 + (x & 1)]]);
    const uint32_t rawAt = b.addData(raw);
    // Keeps each value as the 32-bit field of a directory entry, so that one list serves both
    // layouts: through fieldEntry() for the first directory, or written out by hand for the
    // SubIFD.
    struct Inline {
        uint16_t tag, type;
        uint32_t count, value;
    };
    // Kept in ascending tag order, as TIFF requires, because the SubIFD is written in just this
    // order. Several small values share one field with the first one lowest: the pattern {0, 1, 1,
    // 2} becomes 0x02010100.
    const std::vector<Inline> rawTags = {
        {254, 4, 1, 0},
        {256, 4, 1, uint32_t(w)},
        {257, 4, 1, uint32_t(h)},
        {258, 3, 1, 16},
        {259, 3, 1, 1},
        {262, 3, 1, 32803},
        {273, 4, 1, rawAt},
        {277, 3, 1, 1},
        {278, 4, 1, uint32_t(h)},
        {279, 4, 1, uint32_t(raw.size())},
        {284, 3, 1, 1},
        {33421, 3, 2, 2 | 2 << 16},
        {33422, 1, 4, pattern[0] | pattern[1] << 8 | pattern[2] << 16 | pattern[3] << 24},
        {50717, 4, 1, 65535},
    };
    // These entries belong to the first directory in both layouts, so with a preview they stand
    // beside it and not in the SubIFD.
    auto common = [&] {
        b.asciiEntry(271, "Test");
        b.asciiEntry(272, "Synthetic");
        b.entry(50706, 1, {1, 4, 0, 0});
        b.asciiEntry(50708, "Test Synthetic");
        b.entry(50721, 10, {1, 1, 0, 1, 0, 1, 0, 1, 1, 1, 0, 1, 0, 1, 0, 1, 1, 1});
        b.entry(50728, 5, {1, 1, 1, 1, 1, 1});
    };
    if (!previewFirst) {
        for (const Inline& t : rawTags) b.fieldEntry(t.tag, t.type, t.count, t.value);
        common();
        return b.build();
    }
    // Builds a TIFF directory by hand: a 16-bit entry count, entries of 12 bytes, and a final
    // 32-bit 0 that says no directory follows. With 14 entries this makes 2 + 14 * 12 + 4 = 174
    // bytes.
    std::vector<uint8_t> sub;
    b.put16(sub, uint16_t(rawTags.size()));
    for (const Inline& t : rawTags) {
        b.put16(sub, t.tag);
        b.put16(sub, t.type);
        b.put32(sub, t.count);
        // A single 16-bit value takes the first half of the four-byte field and zeros fill the
        // rest, which keeps the entry at 12 bytes. Packed values and offsets take the whole field.
        if (t.type == 3 && t.count == 1) {
            b.put16(sub, uint16_t(t.value));
            b.put16(sub, 0);
        } else {
            b.put32(sub, t.value);
        }
    }
    b.put32(sub, 0);
    // The SubIFD has to be stored first, because the first directory refers to it by this offset.
    const uint32_t subAt = b.addData(sub);
    // A quarter of each side: 64 x 48 raw data gets a 16 x 12 preview of flat grey. A loader that
    // took the preview would therefore fail on the size as well as on the colour.
    const int pw = w / 4, ph = h / 4;
    const uint32_t previewAt = b.addData(std::vector<uint8_t>(size_t(pw) * ph * 3, 128));
    b.entry(254, 4, {1});
    b.entry(256, 4, {uint32_t(pw)});
    b.entry(257, 4, {uint32_t(ph)});
    b.entry(258, 3, {8, 8, 8});
    b.entry(259, 3, {1});
    b.entry(262, 3, {2});
    b.entry(273, 4, {previewAt});
    b.entry(277, 3, {3});
    b.entry(278, 4, {uint32_t(ph)});
    b.entry(279, 4, {uint32_t(pw * ph * 3)});
    b.entry(330, 4, {subAt});
    common();
    return b.build();
}

}  // namespace

// The own reader declines a first directory that is a preview, and any DNG, so camera files are read from
// their raw data whatever comes first; the colour filter pattern is honoured either way.
TEST(Loader, CameraFilesAreReadFromTheRawDataNotAPreview) {
    tvtest::ScratchDir dir;
    const std::array<uint32_t, 4> rggb = {0, 1, 1, 2}, bggr = {2, 1, 1, 0}, grbg = {1, 0, 2, 1};
    const struct {
        const char* name;
        std::array<uint32_t, 4> pattern;
        bool previewFirst;
    } cases[] = {{"rggb_preview.dng", rggb, true},
                 {"bggr_raw.dng", bggr, false},
                 {"grbg_preview.dng", grbg, true},
                 {"rggb_raw.dng", rggb, false}};
    std::vector<std::string> args = {"--stack", "--align", "0", "--output", dir.file("out.tif")};
    Image16 first;
    for (const auto& c : cases) {
        tvtest::writeFile(dir.file(c.name), cfaDng(64, 48, c.pattern, c.previewFirst));
        Image16 own;
        // Both of the engine's own ways into a TIFF, the whole-frame reader and the strip index,
        // must decline the file; either one accepting it would bypass the raw decoder.
        EXPECT_FALSE(readTiff(dir.file(c.name), own)) << c.name;
        TiffStripIndex index;
        EXPECT_FALSE(buildStripIndex(dir.file(c.name), index)) << c.name;
        const Image16 img = load(dir.file(c.name));
        ASSERT_EQ(img.width, 64) << c.name;
        ASSERT_EQ(img.height, 48) << c.name;
        // The same scene whatever the pattern and layout; red, its strongest colour, stays strongest.
        const uint16_t* px = &img.samples[(size_t(24) * 64 + 32) * 3];
        EXPECT_GT(px[0], std::max(px[1], px[2]) + 1000) << c.name;
        // The first case becomes the reference, so its own comparison is trivial and the other
        // three must match it bit for bit. The scene is flat, which is why a shifted filter
        // pattern may not change the result.
        if (first.samples.empty()) first = img;
        EXPECT_EQ(img.samples, first.samples) << c.name;
        args.insert(args.end(), {"--input", dir.file(c.name)});
    }
    // Stacks all four files in one run, which shows that the engine itself also gets the raw size
    // of 64 x 48 and not that of a preview.
    const auto r = tvtest::runEngine(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("|64x48|"), std::string::npos) << r.out;

    // The same holds for any TIFF whose first directory is marked as a reduced-resolution image.
    TiffBuilder thumb;
    // 8 x 6 pixels at six bytes each, 288 bytes in all, agree with the strip count below, so the
    // data gives no other reason to decline the file.
    const uint32_t at = thumb.addData(std::vector<uint8_t>(8 * 6 * 6, 50));
    thumb.entry(254, 4, {1});
    thumb.entry(256, 4, {8});
    thumb.entry(257, 4, {6});
    thumb.entry(258, 3, {16, 16, 16});
    thumb.entry(262, 3, {2});
    thumb.entry(273, 4, {at});
    thumb.entry(277, 3, {3});
    thumb.entry(279, 4, {8 * 6 * 6});
    tvtest::writeFile(dir.file("thumb_first.tif"), thumb.build());
    Image16 own;
    EXPECT_FALSE(readTiff(dir.file("thumb_first.tif"), own));
    TiffStripIndex index;
    EXPECT_FALSE(buildStripIndex(dir.file("thumb_first.tif"), index));
}

// An image larger than the memory there is makes the loader throw std::bad_alloc, which the engine reports as
// out of memory, on every path; nothing a format library held stays behind (the sanitizer build checks for
// leaks), nor any image buffer. A HEIF file, whose library would take several copies of the image first, is
// refused before its decode starts: the loader's read error.
TEST(Loader, ImagesBeyondTheMemoryThereIsThrowAndHoldNothing) {
    tvtest::ScratchDir dir;
    StderrCapture capture;
    const int w = 1024, h = 768;  // 4.5 MiB as an image, the limit below 2 MiB
    const Image16 src = smoothImage(w, h);
    writePng(dir.file("rgb.png"), w, h, 8, PNG_COLOR_TYPE_RGB, to8(src));
    writeJpeg(dir.file("rgb.jpg"), w, h, 3, JCS_RGB, to8(src));
    tvtest::writeFile(dir.file("own.tif"), tvtest::rgb16Tiff(src));
    ASSERT_EQ(tvtest::shell("tiffcp -c lzw '" + dir.file("own.tif") + "' '" + dir.file("lzw.tif") + "'"), 0);
    TIFF* t = TIFFOpen(dir.file("bilevel.tif").c_str(), "w");  // through libtiff's RGBA interface
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    // 1024 / 8 = 128 bytes a row, with runs of four pixels of each value.
    std::vector<uint8_t> row(w / 8, 0xF0);
    for (int y = 0; y < h; ++y) TIFFWriteScanline(t, row.data(), uint32_t(y), 0);
    TIFFClose(t);
    std::vector<uint8_t> rgba;
    for (size_t i = 0; i < src.samples.size(); i += 3)
        rgba.insert(rgba.end(), {uint8_t(src.samples[i] >> 8), uint8_t(src.samples[i + 1] >> 8),
                                 uint8_t(src.samples[i + 2] >> 8), 255});
    uint8_t* webp = nullptr;
    const size_t webpSize = WebPEncodeLosslessRGBA(rgba.data(), w, h, w * 4, &webp);
    tvtest::writeFile(dir.file("rgb.webp"), std::string(reinterpret_cast<char*>(webp), webpSize));
    WebPFree(webp);
    ASSERT_EQ(tvtest::shell("heif-enc -q 50 -o '" + dir.file("rgb.heic") + "' '" + dir.file("rgb.png") + "'"), 0);
    tvtest::writeFile(dir.file("cfa.dng"), cfaDng(w, h, {0, 1, 1, 2}, false));

    // Lifts the limit even when an unexpected exception leaves the test in the middle of the loop;
    // later tests in the same process would otherwise run short of buffers.
    struct Unlimited {
        ~Unlimited() { setLargeBufferLimitForTesting(0); }
    } unlimited;
    for (const char* name :
         {"rgb.png", "rgb.jpg", "own.tif", "lzw.tif", "bilevel.tif", "rgb.webp", "rgb.heic", "cfa.dng"}) {
        // The limit is set relative to what is in use already, so each load gets 2 MiB of its own
        // whatever the process holds. The same figure is the baseline for the check after the
        // failure.
        const size_t inUse = detail::largeBufferTotals().inUse;
        setLargeBufferLimitForTesting(inUse + (size_t(2) << 20));
        Image16 img;
        Problem message;
        if (std::string(name) == "rgb.heic")
            EXPECT_FALSE(loadImage(dir.file(name), img, message));
        else
            EXPECT_THROW(loadImage(dir.file(name), img, message), std::bad_alloc) << name;
        setLargeBufferLimitForTesting(0);
        // Drops whatever the failed load left in img before the totals are compared; a buffer
        // still owned by it would otherwise count as one held by the loader.
        img = Image16();
        EXPECT_EQ(detail::largeBufferTotals().inUse, inUse) << name;
        // The file itself is sound.
        EXPECT_TRUE(loadImage(dir.file(name), img, message)) << name;
        EXPECT_EQ(img.width, w) << name;
    }
    EXPECT_EQ(capture.text(), "");
}

// Real frames past the ceiling, or past the memory the job's mode needs, are refused in every format and on
// both TIFF paths (the engine's own reader and libtiff) before they are decoded; the memory check stays until a
// frame fits, so a reader that only probes the size cannot let the next one through.
TEST(Loader, FramesPastTheCeilingOrTheMemoryAreRefusedBeforeTheyAreDecoded) {
    tvtest::ScratchDir dir;
    const Image16 frame = tvtest::patternImage(120, 100, 3);
    std::vector<std::string> files;
    for (const char* name : {"raw.tif", "deflate.tif", "a.png", "a.jpg", "a.webp"}) {
        // Names set the format, and raw.tif is switched to no compression to reach the engine's
        // own reader. JPEG and WebP are set to 8 bits, the only depth they hold here.
        WriteOptions options;
        ASSERT_TRUE(formatOfPath(name, options.format));
        if (std::string(name) == "raw.tif") options.compression = TiffCompression::None;
        if (options.format == ImageFormat::Jpeg || options.format == ImageFormat::Webp) options.depth = 8;
        Problem problem;
        files.push_back(dir.file(name));
        ASSERT_TRUE(writeImageFile(files.back(), frame, OutputMetadata{}, options, problem)) << problem;
    }
    for (const std::string& file : files) {
        Image16 image;
        Problem problem;
        // One below the 12000 pixels of the frame, so this is the highest ceiling that must still
        // refuse it.
        setMaxFramePixels(120 * 100 - 1);
        EXPECT_FALSE(loadImage(file, image, problem)) << file;
        EXPECT_EQ(problem.reason, Reason::FrameTooLarge) << file;
        // The refusal also reports the size found in the file, although nothing was decoded.
        EXPECT_EQ(std::pair(problem.width, problem.height), std::pair(120, 100)) << file;
        // The ceiling goes back to its default before the memory check, so that the next refusal
        // can only come from the memory. The checks above are EXPECTs, which let the test reach
        // this line after a failure.
        setMaxFramePixels(kDefaultMaxFramePixels);
        expectJobFrame(uint64_t(1) << 50);  // a petabyte a pixel: no machine has that
        // The second attempt shows that a refused load does not use up the expectation.
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_FALSE(loadImage(file, image, problem)) << file;
            EXPECT_EQ(problem.reason, Reason::NotEnoughMemory) << file;
        }
        // 60 bytes a pixel make 720000 bytes for this frame, which fits, so the same file now
        // loads.
        expectJobFrame(60);
        EXPECT_TRUE(loadImage(file, image, problem)) << file << ": " << problem;
        // Withdraws the expectation so that it does not carry over to the next file or to later
        // tests.
        expectJobFrame(0);
    }
}
