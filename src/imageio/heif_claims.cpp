// The boxes of ISO/IEC 14496-12 and 23008-12 that say what a file's items are and where their data lies, read
// with every length checked against what is left of its parent; nothing is allocated by a count the file gives
// beyond the entries that fit in its bytes.
#include "imageio/heif_claims.h"

#include <algorithm>
#include <map>
#include <vector>

namespace tv {
namespace {

constexpr uint32_t fourcc(const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
           uint32_t(uint8_t(s[3]));
}

// Big-endian fields of a byte range; any read past its end clears ok and gives 0.
struct Fields {
    const uint8_t* p;
    size_t size;
    size_t at = 0;
    bool ok = true;

    uint64_t take(size_t bytes) {
        if (bytes > size - at) {
            ok = false;
            at = size;
            return 0;
        }
        uint64_t v = 0;
        for (size_t i = 0; i < bytes; ++i) v = v << 8 | p[at + i];
        at += bytes;
        return v;
    }
    size_t left() const { return size - at; }
};

struct Box {
    uint32_t type;
    const uint8_t* body;
    size_t size;
};

// The boxes one after another in [data, data + size); false when one does not fit.
bool boxesIn(const uint8_t* data, size_t size, std::vector<Box>& boxes) {
    Fields f{data, size};
    while (f.left() > 0) {
        const size_t start = f.at;
        uint64_t length = f.take(4);
        const uint32_t type = uint32_t(f.take(4));
        if (length == 1) length = f.take(8);
        if (length == 0) length = size - start;  // to the end
        const size_t header = f.at - start;
        if (!f.ok || length < header || length > size - start) return false;
        boxes.push_back({type, data + f.at, size_t(length - header)});
        f.at = start + size_t(length);
    }
    return true;
}

struct Item {
    uint32_t type = 0;
    bool located = false;
    uint8_t method = 0;                                  // 0: file offsets, 1: offsets in idat
    std::vector<std::pair<uint64_t, uint64_t>> extents;  // offset, length (0: to the end)
    bool sized = false;
    uint64_t width = 0, height = 0;  // from ispe
    std::vector<uint32_t> sources;   // dimg references, in order
    bool deep = false;
};

bool isCodedImage(uint32_t type) {
    for (const uint32_t coded : {fourcc("hvc1"), fourcc("hev1"), fourcc("av01"), fourcc("avc1"), fourcc("jpeg"),
                                 fourcc("j2k1"), fourcc("vvc1"), fourcc("unci")})
        if (type == coded) return true;
    return false;
}

struct Meta {
    uint32_t primary = 0;
    bool hasPrimary = false;
    std::map<uint32_t, Item> items;
    const uint8_t* idat = nullptr;
    size_t idatSize = 0;
};

bool readInfe(const Box& box, Meta& meta) {
    Fields f{box.body, box.size};
    const uint64_t version = f.take(1);
    f.take(3);
    if (version < 2) return f.ok;  // no item type: nothing an image decoder takes
    const uint32_t id = uint32_t(f.take(version == 2 ? 2 : 4));
    f.take(2);  // protection index
    const uint32_t type = uint32_t(f.take(4));
    if (!f.ok) return false;
    meta.items[id].type = type;
    return true;
}

bool readIinf(const Box& box, Meta& meta) {
    Fields f{box.body, box.size};
    const uint64_t version = f.take(1);
    f.take(3);
    f.take(version == 0 ? 2 : 4);  // the entry count; the boxes that follow are what counts
    std::vector<Box> entries;
    if (!f.ok || !boxesIn(box.body + f.at, f.left(), entries)) return false;
    for (const Box& entry : entries)
        if (entry.type == fourcc("infe") && !readInfe(entry, meta)) return false;
    return true;
}

bool readIloc(const Box& box, Meta& meta) {
    Fields f{box.body, box.size};
    const uint64_t version = f.take(1);
    f.take(3);
    const uint64_t sizes = f.take(2);
    const size_t offsetSize = sizes >> 12, lengthSize = (sizes >> 8) & 15, baseSize = (sizes >> 4) & 15;
    const size_t indexSize = version == 1 || version == 2 ? sizes & 15 : 0;
    for (size_t s : {offsetSize, lengthSize, baseSize, indexSize})
        if (s != 0 && s != 4 && s != 8) return false;
    if (version > 2) return false;
    const uint64_t count = f.take(version < 2 ? 2 : 4);
    for (uint64_t i = 0; i < count && f.ok; ++i) {
        const uint32_t id = uint32_t(f.take(version < 2 ? 2 : 4));
        uint8_t method = 0;
        if (version == 1 || version == 2) method = uint8_t(f.take(2) & 15);
        f.take(2);  // data reference index
        const uint64_t base = f.take(baseSize);
        const uint64_t extents = f.take(2);
        // Extents of no bytes at all would let a count from the file fill memory.
        if (offsetSize + lengthSize + indexSize == 0 && extents > 1) return false;
        Item& item = meta.items[id];
        item.located = true;
        item.method = method;
        item.extents.clear();
        for (uint64_t e = 0; e < extents && f.ok; ++e) {
            f.take(indexSize);
            const uint64_t offset = f.take(offsetSize), length = f.take(lengthSize);
            if (offset > UINT64_MAX - base) return false;
            item.extents.emplace_back(base + offset, length);
        }
    }
    return f.ok;
}

bool readIref(const Box& box, Meta& meta) {
    Fields f{box.body, box.size};
    const uint64_t version = f.take(1);
    f.take(3);
    std::vector<Box> references;
    if (!f.ok || !boxesIn(box.body + f.at, f.left(), references)) return false;
    const size_t idSize = version == 0 ? 2 : 4;
    for (const Box& reference : references) {
        if (reference.type != fourcc("dimg")) continue;
        Fields r{reference.body, reference.size};
        const uint32_t from = uint32_t(r.take(idSize));
        const uint64_t count = r.take(2);
        std::vector<uint32_t>& sources = meta.items[from].sources;
        sources.clear();
        for (uint64_t i = 0; i < count && r.ok; ++i) sources.push_back(uint32_t(r.take(idSize)));
        if (!r.ok) return false;
    }
    return true;
}

// Properties: each item's image size (ispe) and whether it has more than 8 bits a sample (pixi, hvcC, av1C).
bool readIprp(const Box& box, Meta& meta) {
    std::vector<Box> children, properties;
    if (!boxesIn(box.body, box.size, children)) return false;
    for (const Box& child : children)
        if (child.type == fourcc("ipco") && !boxesIn(child.body, child.size, properties)) return false;
    for (const Box& child : children) {
        if (child.type != fourcc("ipma")) continue;
        Fields f{child.body, child.size};
        const uint64_t version = f.take(1);
        const uint64_t flags = f.take(3);
        const uint64_t entries = f.take(4);
        for (uint64_t e = 0; e < entries && f.ok; ++e) {
            const uint32_t id = uint32_t(f.take(version < 1 ? 2 : 4));
            const uint64_t associations = f.take(1);
            Item& item = meta.items[id];
            for (uint64_t a = 0; a < associations && f.ok; ++a) {
                const uint64_t index = f.take(flags & 1 ? 2 : 1) & (flags & 1 ? 0x7FFF : 0x7F);
                if (index == 0 || index > properties.size()) continue;
                const Box& property = properties[index - 1];
                Fields p{property.body, property.size};
                if (property.type == fourcc("ispe")) {
                    p.take(4);
                    const uint64_t width = p.take(4), height = p.take(4);
                    if (!p.ok) return false;
                    item.sized = true, item.width = width, item.height = height;
                } else if (property.type == fourcc("pixi")) {
                    p.take(4);
                    const uint64_t channels = p.take(1);
                    for (uint64_t c = 0; c < channels && p.ok; ++c) item.deep = item.deep || p.take(1) > 8;
                } else if (property.type == fourcc("hvcC") && property.size > 17) {
                    item.deep = item.deep || (property.body[17] & 7) > 0;
                } else if (property.type == fourcc("av1C") && property.size > 2) {
                    item.deep = item.deep || (property.body[2] & 0x40) != 0;
                }
            }
        }
        if (!f.ok) return false;
    }
    return true;
}

// The length of an item's data, from the file or from idat, and its first bytes (up to kDescriptorBytes) when
// bytes is given; false when an extent lies outside them.
constexpr size_t kDescriptorBytes = 65536;

bool dataOf(const Item& item, const uint8_t* file, size_t fileSize, const Meta& meta, std::vector<uint8_t>* bytes,
            uint64_t& length) {
    const uint8_t* from = item.method == 1 ? meta.idat : file;
    const size_t size = item.method == 1 ? meta.idatSize : fileSize;
    if (item.method > 1 || !item.located || (item.method == 1 && !meta.idat)) return false;
    length = 0;
    for (const auto& [offset, extent] : item.extents) {
        if (offset > size) return false;
        const uint64_t n = extent == 0 ? size - offset : extent;
        if (n > size - offset) return false;
        length += n;
        if (bytes && bytes->size() < kDescriptorBytes)
            bytes->insert(bytes->end(), from + offset, from + offset + std::min<uint64_t>(n, kDescriptorBytes));
    }
    return true;
}

// The size an image item claims, checked against what covers it. False when the claim cannot hold.
bool claimOf(uint32_t id, const Meta& meta, const uint8_t* file, size_t fileSize, uint64_t& width, uint64_t& height) {
    const auto at = meta.items.find(id);
    if (at == meta.items.end()) return false;
    const Item& item = at->second;
    auto sourceSize = [&](uint32_t source, uint64_t& w, uint64_t& h) {
        const auto s = meta.items.find(source);
        if (s == meta.items.end() || !isCodedImage(s->second.type) || !s->second.sized) return false;
        w = s->second.width, h = s->second.height;
        return true;
    };
    if (isCodedImage(item.type)) {
        uint64_t bytes = 0;
        if (!item.sized || !dataOf(item, file, fileSize, meta, nullptr, bytes)) return false;
        width = item.width, height = item.height;
        return width >= 1 && height >= 1 && width <= 65536 && height <= 65536 &&
               width * height <= bytes * kHeifPixelsPerByte;
    }
    std::vector<uint8_t> data;
    uint64_t length = 0;
    if (item.type == fourcc("iden")) {
        return item.sources.size() == 1 && sourceSize(item.sources[0], width, height) &&
               (!item.sized || (item.width == width && item.height == height) ||
                (item.width == height && item.height == width));
    }
    if (item.type != fourcc("grid") && item.type != fourcc("iovl")) return false;
    if (!dataOf(item, file, fileSize, meta, &data, length)) return false;
    Fields f{data.data(), data.size()};
    f.take(1);  // version
    const uint64_t flags = f.take(1);
    const size_t field = flags & 1 ? 4 : 2;
    // Sides beyond 2^24 (a 32-bit field) would overflow the products below; no grid or overlay is that wide.
    constexpr uint64_t kLongestSide = uint64_t(1) << 24;
    if (item.type == fourcc("grid")) {
        const uint64_t rows = f.take(1) + 1, columns = f.take(1) + 1;
        width = f.take(field), height = f.take(field);
        if (!f.ok || item.sources.size() != rows * columns || width < 1 || height < 1 || width > kLongestSide ||
            height > kLongestSide)
            return false;
        if (item.sized && (item.width != width || item.height != height)) return false;
        uint64_t tileWidth = 0, tileHeight = 0;
        for (size_t t = 0; t < item.sources.size(); ++t) {
            uint64_t w = 0, h = 0;
            if (!sourceSize(item.sources[t], w, h) || (t > 0 && (w != tileWidth || h != tileHeight))) return false;
            tileWidth = w, tileHeight = h;
        }
        // The tiles cover the output and reach past it by less than a tile.
        return columns * tileWidth >= width && rows * tileHeight >= height && (columns - 1) * tileWidth < width &&
               (rows - 1) * tileHeight < height;
    }
    // An overlay: fill colour, canvas size, then each layer's offset. Its layers' pixels must be enough to
    // cover the canvas.
    f.take(8);
    width = f.take(field), height = f.take(field);
    if (!f.ok || width < 1 || height < 1 || width > kLongestSide || height > kLongestSide || item.sources.empty())
        return false;
    uint64_t layerPixels = 0;
    for (const uint32_t source : item.sources) {
        uint64_t w = 0, h = 0;
        f.take(2 * field);
        if (!f.ok || !sourceSize(source, w, h)) return false;
        layerPixels += w * h;
    }
    return layerPixels >= width * height;
}

}  // namespace

bool readHeifClaims(const uint8_t* data, size_t size, HeifClaims& claims) {
    claims = HeifClaims{};
    std::vector<Box> top, children;
    if (!boxesIn(data, size, top)) return false;
    const auto meta = std::find_if(top.begin(), top.end(), [](const Box& b) { return b.type == fourcc("meta"); });
    if (meta == top.end() || meta->size < 4 || !boxesIn(meta->body + 4, meta->size - 4, children)) return false;
    Meta m;
    for (const Box& box : children) {
        bool ok = true;
        if (box.type == fourcc("pitm")) {
            Fields f{box.body, box.size};
            const uint64_t version = f.take(1);
            f.take(3);
            m.primary = uint32_t(f.take(version == 0 ? 2 : 4));
            m.hasPrimary = ok = f.ok;
        } else if (box.type == fourcc("iinf")) {
            ok = readIinf(box, m);
        } else if (box.type == fourcc("iloc")) {
            ok = readIloc(box, m);
        } else if (box.type == fourcc("idat")) {
            m.idat = box.body, m.idatSize = box.size;
        } else if (box.type == fourcc("iref")) {
            ok = readIref(box, m);
        } else if (box.type == fourcc("iprp")) {
            ok = readIprp(box, m);
        }
        if (!ok) return false;
    }
    if (!m.hasPrimary) return false;
    // Every image item is checked, not only the primary one: the library decodes its alpha plane and tiles too.
    for (const auto& [id, item] : m.items) {
        if (!isCodedImage(item.type) && item.type != fourcc("grid") && item.type != fourcc("iovl") &&
            item.type != fourcc("iden"))
            continue;
        uint64_t width = 0, height = 0;
        if (!claimOf(id, m, data, size, width, height)) return false;
        claims.deep = claims.deep || item.deep;
    }
    return claimOf(m.primary, m, data, size, claims.width, claims.height);
}

uint64_t heifDecodeBytes(uint64_t width, uint64_t height, bool deep) {
    const uint64_t sample = deep ? 2 : 1;
    // Four planes (Y, Cb, Cr and alpha), the interleaved RGBA copy, and the engine's 16-bit RGB image.
    return width * height * (4 * sample + 4 * sample + 6);
}

}  // namespace tv
