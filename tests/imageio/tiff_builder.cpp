/*
 * Collects data blobs and IFD entries in memory and serialises them in one byte order. build()
 * lays the file out as header, blobs, values too long for their entry, then the IFD. Blobs start
 * right after the 8-byte header, so addData can return final offsets early; call it before making
 * the entries that refer to them. build() changes no state, so a builder can be built repeatedly.
 * The free functions at the end use it to write whole RGB images.
 */
#include "tiff_builder.h"

#include <algorithm>
#include <random>

namespace tvtest {

// Appends in the file's byte order: 0xABCD becomes AB CD in a big-endian file and CD AB otherwise.
// Tests call it too, so that hand-made blobs match the rest of the file.
void TiffBuilder::put16(std::vector<uint8_t>& out, uint16_t v) const {
    if (big_)
        out.insert(out.end(), {uint8_t(v >> 8), uint8_t(v)});
    else
        out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8)});
}

void TiffBuilder::put32(std::vector<uint8_t>& out, uint32_t v) const {
    if (big_)
        out.insert(out.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
    else
        out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
}

uint32_t TiffBuilder::addData(const std::vector<uint8_t>& bytes) {
    // TIFF wants offsets on even bytes. After a 3-byte blob at 8, the next one starts at 12 and
    // not 11.
    if (data_.size() % 2) data_.push_back(0);
    const uint32_t offset = 8 + static_cast<uint32_t>(data_.size());
    data_.insert(data_.end(), bytes.begin(), bytes.end());
    return offset;
}

void TiffBuilder::entry(uint16_t tag, uint16_t type, const std::vector<uint32_t>& values) {
    std::vector<uint8_t> bytes;
    for (uint32_t v : values) {
        if (type == 3 || type == 8)
            put16(bytes, static_cast<uint16_t>(v));
        else if (type == 1 || type == 2 || type == 6 || type == 7)
            bytes.push_back(static_cast<uint8_t>(v));
        else
            put32(bytes, v);
    }
    // A rational takes two numbers per element: {240, 0} is 8 bytes with a count of 1.
    const uint32_t count =
        (type == 5 || type == 10) ? static_cast<uint32_t>(values.size() / 2) : static_cast<uint32_t>(values.size());
    rawEntry(tag, type, count, bytes);
}

// The count is stored as given and never compared with the bytes, which lets a test write entries
// that contradict themselves.
void TiffBuilder::rawEntry(uint16_t tag, uint16_t type, uint32_t count, const std::vector<uint8_t>& bytes) {
    entries_.push_back({tag, type, count, bytes, false, 0});
}

// The field is still written in the file's byte order, and nothing is placed out of line for it.
void TiffBuilder::fieldEntry(uint16_t tag, uint16_t type, uint32_t count, uint32_t field) {
    entries_.push_back({tag, type, count, {}, true, field});
}

void TiffBuilder::asciiEntry(uint16_t tag, const std::string& text) {
    // The count includes the closing zero, so empty text is one byte with a count of 1.
    std::vector<uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0);
    rawEntry(tag, 2, static_cast<uint32_t>(bytes.size()), bytes);
}

std::string TiffBuilder::build() const {
    std::vector<uint8_t> out;
    if (big_)
        out.insert(out.end(), {'M', 'M', 0, 42});
    else
        out.insert(out.end(), {'I', 'I', 42, 0});
    put32(out, 0);  // patched below
    out.insert(out.end(), data_.begin(), data_.end());
    // Runs parallel to entries_; slots of entries that keep their value inline stay 0 and are not
    // used.
    std::vector<uint32_t> fields(entries_.size());
    for (size_t i = 0; i < entries_.size(); ++i) {
        const Entry& e = entries_[i];
        if (e.fieldOnly || e.bytes.size() <= 4) continue;
        if (out.size() % 2) out.push_back(0);
        fields[i] = static_cast<uint32_t>(out.size());
        out.insert(out.end(), e.bytes.begin(), e.bytes.end());
    }
    if (out.size() % 2) out.push_back(0);
    const uint32_t ifd = static_cast<uint32_t>(out.size());
    std::vector<uint8_t> header;
    // put32 only appends, so the IFD offset is encoded apart and then copied over the placeholder
    // in bytes 4 to 7.
    put32(header, ifd);
    std::copy(header.begin(), header.end(), out.begin() + 4);
    put16(out, static_cast<uint16_t>(entries_.size()));
    for (size_t i = 0; i < entries_.size(); ++i) {
        const Entry& e = entries_[i];
        put16(out, e.tag);
        put16(out, e.type);
        put32(out, e.count);
        if (e.fieldOnly) {
            put32(out, e.field);
        } else if (e.bytes.size() <= 4) {
            std::vector<uint8_t> field(e.bytes);
            // Short values are left-aligned in the field: {1, 2, 3} becomes 1, 2, 3, 0 in either
            // byte order.
            field.resize(4, 0);
            out.insert(out.end(), field.begin(), field.end());
        } else {
            put32(out, fields[i]);
        }
    }
    // Zero says that no IFD follows. Without entries the file is 8 + 2 + 4 = 14 bytes at this
    // point, so two bytes of padding follow.
    put32(out, 0);
    // Pad so that small fixtures are never shorter than the 16-byte minimum by accident.
    while (out.size() < 16) out.push_back(0);
    return std::string(out.begin(), out.end());
}

std::string rgb16Tiff(const tv::Image16& image, bool bigEndian, uint32_t rowsPerStrip) {
    TiffBuilder b(bigEndian);
    const uint32_t rps = rowsPerStrip == 0 ? static_cast<uint32_t>(image.height) : rowsPerStrip;
    std::vector<uint32_t> offsets, counts;
    for (uint32_t y = 0; y < static_cast<uint32_t>(image.height); y += rps) {
        // The last strip takes what is left: 50 rows in strips of 7 end with a strip of one row.
        const uint32_t rows = std::min<uint32_t>(rps, image.height - y);
        std::vector<uint8_t> strip;
        for (size_t i = size_t(y) * image.width * 3; i < size_t(y + rows) * image.width * 3; ++i)
            b.put16(strip, image.samples[i]);
        offsets.push_back(b.addData(strip));
        counts.push_back(static_cast<uint32_t>(strip.size()));
    }
    b.entry(256, 4, {uint32_t(image.width)});
    b.entry(257, 4, {uint32_t(image.height)});
    b.entry(258, 3, {16, 16, 16});
    b.entry(259, 3, {1});
    b.entry(262, 3, {2});
    b.entry(273, 4, offsets);
    b.entry(277, 3, {3});
    b.entry(278, 4, {rps});
    b.entry(279, 4, counts);
    return b.build();
}

std::string notIndexableTiff(const tv::Image16& img) {
    TiffBuilder b;
    std::vector<uint8_t> pixels;
    pixels.reserve(img.samples.size() * 2);
    for (uint16_t v : img.samples) b.put16(pixels, v);
    // RowsPerStrip is left out below, so this one offset stands for the whole image.
    const uint32_t offset = b.addData(pixels);
    b.entry(256, 4, {uint32_t(img.width)});
    b.entry(257, 4, {uint32_t(img.height)});
    b.entry(258, 3, {16});
    b.entry(262, 3, {2});
    b.entry(273, 4, {offset});
    b.entry(277, 3, {3});
    b.entry(279, 4, {uint32_t(pixels.size())});
    return b.build();
}

}  // namespace tvtest
