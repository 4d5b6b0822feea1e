// Builds TIFF files byte by byte for tests: any entries, types, counts and byte order, data blobs at
// known offsets, entries written in the order given and the IFD placed last.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imageio/image.h"
#include "test_support.h"

namespace tvtest {

class TiffBuilder {
public:
    explicit TiffBuilder(bool bigEndian = false) : big_(bigEndian) {}

    // Appends raw bytes after the header; returns their file offset.
    uint32_t addData(const std::vector<uint8_t>& bytes);
    // Entry with values encoded by type (SHORT 2 bytes, LONG 4, RATIONAL takes numerator/denominator pairs,
    // BYTE/ASCII/UNDEFINED 1); count = number of encoded elements.
    void entry(uint16_t tag, uint16_t type, const std::vector<uint32_t>& values);
    // Entry with explicit count and value bytes (already in file order); over 4 bytes go out of line.
    void rawEntry(uint16_t tag, uint16_t type, uint32_t count, const std::vector<uint8_t>& bytes);
    // Entry whose value field holds exactly these 4 bytes (offsets pointing anywhere).
    void fieldEntry(uint16_t tag, uint16_t type, uint32_t count, uint32_t field);
    void asciiEntry(uint16_t tag, const std::string& text);  // text plus a zero byte

    std::string build() const;

    void put16(std::vector<uint8_t>& out, uint16_t v) const;
    void put32(std::vector<uint8_t>& out, uint32_t v) const;
    bool bigEndian() const { return big_; }

private:
    struct Entry {
        uint16_t tag, type;
        uint32_t count;
        std::vector<uint8_t> bytes;
        bool fieldOnly;
        uint32_t field;
    };
    bool big_;
    std::vector<uint8_t> data_;
    std::vector<Entry> entries_;
};

// A complete uncompressed RGB 16-bit TIFF of image, in strips of rowsPerStrip rows.
std::string rgb16Tiff(const tv::Image16& image, bool bigEndian = false, uint32_t rowsPerStrip = 0);

// An uncompressed 16-bit RGB TIFF that the own reader reads but the strip index declines: BitsPerSample is
// given once instead of three times.
std::string notIndexableTiff(const tv::Image16& image);

}  // namespace tvtest
