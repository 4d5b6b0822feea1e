// Writes small damaged files that claim a huge image (8000 x 8000 unless --size says otherwise), one per
// format and layout a loader must refuse quickly: PNG plain and interlaced; TIFF with LZW, deflate, tiles,
// bilevel (uncompressed and CCITT G4) and an LZW palette; baseline and progressive JPEG; lossy and lossless
// WebP; a HEIF grid; a DNG. Each holds a few hundred bytes of data that ends early, but for a G4 file whose strips all
// point at the same few hundred bytes.
//   make_tiny_claims --out DIR [--size N]
#include <cstddef>
#include <cstdint>
#include <cstdio>  // jpeglib.h needs size_t and FILE declared first
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

void put16(Bytes& b, uint16_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); }
void put32(Bytes& b, uint32_t v) {
    b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
}
void be32(Bytes& b, uint32_t v) {
    b.insert(b.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}

void save(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// zlib stream of n zero bytes, cut to at most keep bytes (no end, no checksum).
Bytes zlibZeros(size_t n, size_t keep) {
    Bytes zeros(n, 0), out(compressBound(n));
    uLongf size = out.size();
    compress2(out.data(), &size, zeros.data(), n, 9);
    out.resize(std::min<size_t>(size, keep));
    return out;
}

// TIFF LZW (MSB first, early change) of n zero bytes without the end code.
Bytes lzwZeros(size_t n) {
    Bytes out;
    uint32_t acc = 0;
    int bits = 0, width = 9, next = 258;
    auto emit = [&](int code) {
        acc = (acc << width) | uint32_t(code);
        bits += width;
        while (bits >= 8) out.push_back(uint8_t(acc >> (bits - 8))), bits -= 8;
    };
    emit(256);
    size_t done = 0;
    int prev = -1;
    size_t run = 1;  // string lengths of codes 258... are 2, 3, ...
    while (done < n && next < 4000) {
        const size_t len = prev < 0 ? 1 : run + 1;
        emit(prev < 0 ? 0 : next - 1);
        done += len;
        prev = 0;
        run = len;
        ++next;
        if (next + 1 >= (1 << width)) ++width;
    }
    if (bits > 0) out.push_back(uint8_t(acc << (8 - bits)));
    return out;
}

struct Entry {
    uint16_t tag, type;  // BYTE (1), SHORT (3) or LONG (4)
    std::vector<uint32_t> values;
};

// Little-endian TIFF: data at offset 8, then the IFD with the entries in tag order. An entry whose value is the
// placeholder kDataOffset gets the data's offset.
constexpr uint32_t kDataOffset = 0xFFFFFFFF;
Bytes tiff(std::vector<Entry> entries, const Bytes& data) {
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    Bytes b = {'I', 'I', 42, 0};
    const uint32_t ifd = uint32_t(8 + data.size() + (data.size() & 1));
    put32(b, ifd);
    b.insert(b.end(), data.begin(), data.end());
    if (data.size() & 1) b.push_back(0);
    Bytes out;
    const uint32_t outOfLine = ifd + 2 + uint32_t(entries.size()) * 12 + 4;
    put16(b, uint16_t(entries.size()));
    for (auto& e : entries) {
        for (auto& v : e.values)
            if (v == kDataOffset) v = 8;
        put16(b, e.tag);
        put16(b, e.type);
        put32(b, uint32_t(e.values.size()));
        Bytes value;
        for (uint32_t v : e.values) {
            if (e.type == 1)
                value.push_back(uint8_t(v));
            else if (e.type == 3)
                put16(value, uint16_t(v));
            else
                put32(value, v);
        }
        if (value.size() <= 4) {
            value.resize(4, 0);
            b.insert(b.end(), value.begin(), value.end());
        } else {
            put32(b, outOfLine + uint32_t(out.size()));
            out.insert(out.end(), value.begin(), value.end());
        }
    }
    put32(b, 0);
    b.insert(b.end(), out.begin(), out.end());
    return b;
}

// size x size pixels of bits.size() samples in one strip holding data, with any further entries.
Bytes oneStrip(uint32_t size, std::vector<uint32_t> bits, uint16_t photometric, uint16_t compression, const Bytes& data,
               std::vector<Entry> more = {}) {
    const uint32_t samples = uint32_t(bits.size());
    more.insert(more.end(), {{256, 4, {size}},
                             {257, 4, {size}},
                             {258, 3, std::move(bits)},
                             {259, 3, {compression}},
                             {262, 3, {photometric}},
                             {273, 4, {kDataOffset}},
                             {277, 3, {samples}},
                             {278, 4, {size}},
                             {279, 4, {uint32_t(data.size())}}});
    return tiff(std::move(more), data);
}

Bytes pngChunk(const char* type, const Bytes& data) {
    Bytes c;
    be32(c, uint32_t(data.size()));
    c.insert(c.end(), type, type + 4);
    c.insert(c.end(), data.begin(), data.end());
    be32(c, uint32_t(crc32(crc32(0, reinterpret_cast<const Bytef*>(type), 4), data.data(), uInt(data.size()))));
    return c;
}

Bytes png(uint32_t size, bool interlaced) {
    Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}, ihdr;
    be32(ihdr, size);
    be32(ihdr, size);
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, uint8_t(interlaced)});
    for (const Bytes& c : {pngChunk("IHDR", ihdr), pngChunk("IDAT", zlibZeros(size_t(size) * 3 * 40, 300))})
        b.insert(b.end(), c.begin(), c.end());
    return b;
}

// A real JPEG of a 64 x 64 grey field, its frame header then patched to claim size x size, cut to keep bytes.
Bytes jpeg(uint32_t size, bool progressive, size_t keep) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* mem = nullptr;
    unsigned long memSize = 0;
    jpeg_mem_dest(&c, &mem, &memSize);
    c.image_width = c.image_height = 64;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    if (progressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    std::vector<uint8_t> row(64 * 3, 128);
    while (c.next_scanline < 64) {
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    Bytes b(mem, mem + memSize);
    std::free(mem);
    jpeg_destroy_compress(&c);
    for (size_t i = 2; i + 9 < b.size(); ++i) {
        if (b[i] == 0xFF && (b[i + 1] == 0xC0 || b[i + 1] == 0xC2)) {
            b[i + 5] = uint8_t(size >> 8), b[i + 6] = uint8_t(size);
            b[i + 7] = uint8_t(size >> 8), b[i + 8] = uint8_t(size);
            break;
        }
    }
    if (b.size() > keep) b.resize(keep);
    return b;
}

Bytes webp(uint32_t size, bool lossless) {
    Bytes payload;
    if (lossless) {
        payload = {0x2F};
        const uint32_t bits = (size - 1) | ((size - 1) << 14);
        put32(payload, bits);
    } else {
        payload = {0x50, 0x05, 0x00, 0x9D, 0x01, 0x2A};  // key frame, first partition of 0xA0 bytes
        put16(payload, uint16_t(size));
        put16(payload, uint16_t(size));
    }
    payload.resize(300, 0x55);
    Bytes b = {'R', 'I', 'F', 'F'};
    put32(b, uint32_t(4 + 8 + payload.size()));
    b.insert(b.end(), {'W', 'E', 'B', 'P', 'V', 'P', '8', uint8_t(lossless ? 'L' : ' ')});
    put32(b, uint32_t(payload.size()));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// An ISO base media box: size, type, body (a full box's version and flags are part of the body).
Bytes box(const char* type, const Bytes& body) {
    Bytes b;
    be32(b, uint32_t(8 + body.size()));
    b.insert(b.end(), type, type + 4);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

Bytes be16s(std::initializer_list<uint16_t> values) {
    Bytes b;
    for (uint16_t v : values) b.insert(b.end(), {uint8_t(v >> 8), uint8_t(v)});
    return b;
}

// A HEIF grid whose one 64 x 64 HEVC tile of 300 bytes is said to make a size x size image.
Bytes heifGrid(uint32_t size) {
    Bytes ispeTile = {0, 0, 0, 0}, ispeGrid = {0, 0, 0, 0};
    be32(ispeTile, 64), be32(ispeTile, 64), be32(ispeGrid, size), be32(ispeGrid, size);
    const Bytes tile(300, 0x55);
    const Bytes grid = {0,
                        1,
                        0,
                        0,
                        uint8_t(size >> 24),
                        uint8_t(size >> 16),
                        uint8_t(size >> 8),
                        uint8_t(size),
                        uint8_t(size >> 24),
                        uint8_t(size >> 16),
                        uint8_t(size >> 8),
                        uint8_t(size)};
    const Bytes ftyp = box("ftyp", {'h', 'e', 'i', 'c', 0, 0, 0, 0, 'm', 'i', 'f', '1', 'h', 'e', 'i', 'c'});
    auto meta = [&](uint32_t tileOffset) {
        Bytes iloc = {1, 0, 0, 0, 0x44, 0x00};
        iloc.insert(iloc.end(), {0, 2});
        iloc = join({iloc, be16s({1, 0, 0, 1})});
        be32(iloc, tileOffset), be32(iloc, uint32_t(tile.size()));
        iloc = join({iloc, be16s({2, 1, 0, 1})});
        be32(iloc, 0), be32(iloc, uint32_t(grid.size()));
        Bytes hvcC(23, 0);
        hvcC[0] = 1;
        return box(
            "meta",
            join(
                {{0, 0, 0, 0},
                 box("hdlr", {0, 0, 0, 0, 0, 0, 0, 0, 'p', 'i', 'c', 't', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
                 box("pitm", {0, 0, 0, 0, 0, 2}),
                 box("iinf", join({{0, 0, 0, 0, 0, 2},
                                   box("infe", {2, 0, 0, 0, 0, 1, 0, 0, 'h', 'v', 'c', '1', 0}),
                                   box("infe", {2, 0, 0, 0, 0, 2, 0, 0, 'g', 'r', 'i', 'd', 0})})),
                 box("iloc", iloc),
                 box("idat", grid),
                 box("iref", join({{0, 0, 0, 0}, box("dimg", be16s({2, 1, 1}))})),
                 box("iprp", join({box("ipco", join({box("hvcC", hvcC), box("ispe", ispeTile), box("ispe", ispeGrid)})),
                                   box("ipma", {0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 2, 0x81, 0x02, 0, 2, 1, 0x03})}))}));
    };
    const size_t head = ftyp.size() + meta(0).size();
    return join({ftyp, meta(uint32_t(head + 8)), box("mdat", tile)});
}

Bytes dng(uint32_t size) {
    return oneStrip(size, {16}, 32803, 1, Bytes(300, 0x40),
                    {{254, 4, {0}}, {33421, 3, {2, 2}}, {33422, 1, {0, 1, 1, 2}}, {50706, 1, {1, 4, 0, 0}}});
}

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path out;
    uint32_t size = 8000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--out") == 0) out = argv[i + 1];
        if (std::strcmp(argv[i], "--size") == 0) size = uint32_t(std::stoul(argv[i + 1]));
    }
    if (out.empty()) {
        std::fprintf(stderr, "usage: make_tiny_claims --out DIR [--size N]\n");
        return 2;
    }
    std::filesystem::create_directories(out);
    save(out / "grid.heic", heifGrid(size));
    save(out / "plain.png", png(size, false));
    save(out / "interlaced.png", png(size, true));
    save(out / "lzw.tif", oneStrip(size, {8, 8, 8}, 2, 5, lzwZeros(20000)));
    save(out / "deflate.tif", oneStrip(size, {8, 8, 8}, 2, 8, zlibZeros(size_t(size) * 3 * 40, 300)));
    const Bytes tile = zlibZeros(512 * 512 * 3, 200);
    const uint32_t tiles = ((size + 511) / 512) * ((size + 511) / 512);
    save(out / "tiled.tif", tiff({{256, 4, {size}},
                                  {257, 4, {size}},
                                  {258, 3, {8, 8, 8}},
                                  {259, 3, {8}},
                                  {262, 3, {2}},
                                  {277, 3, {3}},
                                  {322, 4, {512}},
                                  {323, 4, {512}},
                                  {324, 4, std::vector<uint32_t>(tiles, kDataOffset)},
                                  {325, 4, std::vector<uint32_t>(tiles, uint32_t(tile.size()))}},
                                 tile));
    save(out / "bilevel.tif", oneStrip(size, {1}, 0, 1, Bytes(300, 0)));
    // 0x80: one vertical-0 code per row, a white row each
    save(out / "bilevel_g4.tif", oneStrip(size, {1}, 0, 4, Bytes(300, 0x80)));
    // The same 300 bytes as every one-row strip, as in a decompression bomb: each strip decodes to a white row,
    // but 300 bytes of data stand for all the rows.
    save(out / "shared_strips_g4.tif", tiff({{256, 4, {size}},
                                             {257, 4, {size}},
                                             {258, 3, {1}},
                                             {259, 3, {4}},
                                             {262, 3, {0}},
                                             {273, 4, std::vector<uint32_t>(size, kDataOffset)},
                                             {277, 3, {1}},
                                             {278, 4, {1}},
                                             {279, 4, std::vector<uint32_t>(size, 300)}},
                                            Bytes(300, 0x80)));
    std::vector<uint32_t> colormap(3 * 256);
    for (uint32_t i = 0; i < colormap.size(); ++i) colormap[i] = (i % 256) * 257;
    save(out / "palette_lzw.tif", oneStrip(size, {8}, 3, 5, lzwZeros(20000), {{320, 3, colormap}}));
    save(out / "baseline.jpg", jpeg(size, false, 400));
    save(out / "progressive.jpg", jpeg(size, true, 400));
    save(out / "lossy.webp", webp(size, false));
    save(out / "lossless.webp", webp(size, true));
    save(out / "raw.dng", dng(size));
    return 0;
}
