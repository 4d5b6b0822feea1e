/*
 * Turns a 16-bit RGB image into one of several file forms, chosen by a kind string that writeFrame
 * compares in turn. The 8-bit TIFF and the DNG are laid out by hand, byte by byte, while JPEG, PNG
 * and 16-bit TIFF go through libraries or shared helpers. Both hand-made files run strictly
 * forward: header, pixels, directory, then the values too long for an entry. Every offset is
 * therefore computed before the bytes it points to exist, and must change together with the
 * layout.
 */
#include "sample_writers.h"

#include <jpeglib.h>

#include <cstdio>
#include <fstream>
#include <vector>

#include "image_compare.h"
#include "imageio/tiff_writer.h"

namespace samples {
namespace {

bool writeTiff8(const std::string& path, const tv::Image16& img) {
    std::ofstream f(path, std::ios::binary);
    auto u16 = [&](uint16_t v) { f.put(char(v & 255)).put(char(v >> 8)); };
    auto u32 = [&](uint32_t v) { u16(uint16_t(v)), u16(uint16_t(v >> 16)); };
    const uint32_t pixels = uint32_t(img.width) * img.height * 3;
    // The explicit length keeps the zero byte, which streaming the literal as text would drop;
    // "II" announces the low-byte-first order that u16 and u32 produce.
    f.write("II*\0", 4);
    // The directory has to start on an even offset, so an odd pixel count gets one pad byte. A 3 x
    // 1 image has 9 bytes of pixels, which puts the directory at 18 and bitsAt at 18 + 2 + 108 + 4
    // = 132.
    u32(8 + pixels + (pixels & 1));
    for (uint16_t s : img.samples) f.put(char(s >> 8));
    if (pixels & 1) f.put(0);
    const uint32_t bitsAt = 8 + pixels + (pixels & 1) + 2 + 9 * 12 + 4;
    // Each row is tag, type, count and value, in the ascending tag order TIFF requires. Adding a
    // row also means changing the 9 in bitsAt and in the entry count written below.
    const uint32_t entries[9][4] = {{256, 4, 1, uint32_t(img.width)},
                                    {257, 4, 1, uint32_t(img.height)},
                                    {258, 3, 3, bitsAt},
                                    {259, 3, 1, 1},
                                    {262, 3, 1, 2},
                                    {273, 4, 1, 8},
                                    {277, 3, 1, 3},
                                    {278, 4, 1, uint32_t(img.height)},
                                    {279, 4, 1, pixels}};
    u16(9);
    for (const auto& e : entries) {
        u16(uint16_t(e[0])), u16(uint16_t(e[1])), u32(e[2]);
        if (e[1] == 3 && e[2] == 1)
            u16(uint16_t(e[3])), u16(0);
        else
            u32(e[3]);
    }
    u32(0);
    // The three bit depths take 6 bytes, too many for an entry's 4-byte value field, so they stand
    // at bitsAt.
    u16(8), u16(8), u16(8);
    return static_cast<bool>(f);
}

bool writeJpeg(const std::string& path, const tv::Image16& img) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, f);
    cinfo.image_width = img.width;
    cinfo.image_height = img.height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space, so it is set first; the quality follows because this
    // call would reset it.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 92, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<JSAMPLE> row(size_t(img.width) * 3);
    for (int y = 0; y < img.height; ++y) {
        for (size_t i = 0; i < row.size(); ++i) row[i] = JSAMPLE(img.samples[size_t(y) * row.size() + i] >> 8);
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    // Closing flushes what is still buffered, so its result decides success.
    return std::fclose(f) == 0;
}

// An uncompressed 16-bit DNG of the image seen through an RGGB colour filter array, raw data in the first
// directory, neutral white balance and an identity colour matrix.
bool writeDng(const std::string& path, const tv::Image16& img) {
    struct Entry {
        uint16_t tag, type;
        std::vector<uint32_t> values;
    };
    const uint32_t w = uint32_t(img.width), h = uint32_t(img.height), bytes = w * h * 2;
    const std::string model = "Synthetic Bayer";
    std::vector<Entry> entries = {{254, 4, {0}},
                                  {256, 4, {w}},
                                  {257, 4, {h}},
                                  {258, 3, {16}},
                                  {259, 3, {1}},
                                  {262, 3, {32803}},
                                  {271, 2, {}},
                                  {272, 2, {}},
                                  {273, 4, {8}},
                                  {277, 3, {1}},
                                  {278, 4, {h}},
                                  {279, 4, {bytes}},
                                  {284, 3, {1}},
                                  {33421, 3, {2, 2}},
                                  {33422, 1, {0, 1, 1, 2}},
                                  {50706, 1, {1, 4, 0, 0}},
                                  {50708, 2, {}},
                                  {50717, 4, {65535}},
                                  {50721, 10, {1, 1, 0, 1, 0, 1, 0, 1, 1, 1, 0, 1, 0, 1, 0, 1, 1, 1}},
                                  {50728, 5, {1, 1, 1, 1, 1, 1}},
                                  {50778, 3, {21}}};
    std::ofstream f(path, std::ios::binary);
    auto u16 = [&](uint32_t v) { f.put(char(v & 255)).put(char((v >> 8) & 255)); };
    auto u32 = [&](uint32_t v) { u16(v & 0xffff), u16(v >> 16); };
    f.write("II*\0", 4);
    u32(8 + bytes);
    // The sum of the two parities picks the channel: 0 red at even x and y, 1 green, 2 blue at odd
    // x and y, matching the 0, 1, 1, 2 pattern in entry 33422.
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) u16(img.samples[(size_t(y) * w + x) * 3 + ((y & 1) + (x & 1))]);
    // Values that do not fit an entry follow the directory.
    auto text = [&](uint16_t tag) { return tag == 50708 || tag == 272 ? model : std::string("Test"); };
    // Byte length of an entry's data. Text counts its closing zero; a rational is held as two
    // 4-byte values, which is why its count is halved when the entry is written.
    auto size = [&](const Entry& e) -> uint32_t {
        if (e.type == 2) return uint32_t(text(e.tag).size() + 1);
        const uint32_t unit = e.type == 1 ? 1 : e.type == 3 ? 2 : e.type == 4 ? 4 : 4;
        return unit * uint32_t(e.values.size());
    };
    // First free offset after the directory. For a 2 x 2 image it is 8 + 8 + 2 + 252 + 4 = 274;
    // "Test" takes 5 bytes there, rounded to 6, so the model text lands at 280.
    uint32_t extra = 8 + bytes + 2 + uint32_t(entries.size()) * 12 + 4;
    u16(uint32_t(entries.size()));
    std::vector<const Entry*> later;
    for (const Entry& e : entries) {
        u16(e.tag), u16(e.type);
        u32(e.type == 2 ? size(e) : (e.type >= 5 ? uint32_t(e.values.size() / 2) : uint32_t(e.values.size())));
        if (size(e) <= 4) {
            uint32_t packed = 0, shift = 0;
            // Values fill the field from the low end: the two shorts 2, 2 become 2 + 2 * 65536 =
            // 131074.
            for (uint32_t v : e.values) packed |= v << shift, shift += e.type == 1 ? 8 : e.type == 3 ? 16 : 32;
            if (e.type == 2)
                for (size_t i = 0; i < text(e.tag).size(); ++i) packed |= uint32_t(uint8_t(text(e.tag)[i])) << (8 * i);
            u32(packed);
        } else {
            u32(extra);
            extra += (size(e) + 1) & ~1u;
            later.push_back(&e);
        }
    }
    u32(0);
    // Must keep the order in which offsets were handed out, with the same padding to even lengths,
    // or the entries point at the wrong data.
    for (const Entry* e : later) {
        if (e->type == 2) {
            const std::string t = text(e->tag);
            f.write(t.c_str(), std::streamsize(t.size() + 1));
        } else {
            for (uint32_t v : e->values) e->type == 1 ? void(f.put(char(v))) : e->type == 3 ? u16(v) : u32(v);
        }
        if (size(*e) & 1) f.put(0);
    }
    return static_cast<bool>(f);
}

bool writePng16(const std::string& path, const tv::Image16& img) {
    return compare::writePng(path.c_str(), img.width, img.height, 16,
                             [&](int y) { return static_cast<const void*>(img.samples.data() + size_t(y) * img.width * 3); });
}

}  // namespace

// A kind that matches none of the names, "tiff16" included, falls through to the 16-bit TIFF
// writer, whose problem message is dropped.
bool writeFrame(const std::string& kind, const std::string& path, const tv::Image16& img) {
    if (kind == "tiff8") return writeTiff8(path, img);
    if (kind == "png") return writePng16(path, img);
    if (kind == "jpeg") return writeJpeg(path, img);
    if (kind == "dng") return writeDng(path, img);
    tv::Problem message;
    return tv::writeTiff(path, img, tv::OutputMetadata{}, message);
}

}  // namespace samples
