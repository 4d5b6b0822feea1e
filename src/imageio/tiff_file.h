// Bounds-checked access to a classic TIFF file shared by the own reader, the strip index and the
// metadata capture: positioned reads on a descriptor, the byte order fixed once per file, and the
// header and first-IFD rules (II/MM, magic 42, 1..512 entries of 12 bytes inside the file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tv {

// Unsigned integers as stored in so many bytes, most or least significant first.
inline uint16_t bigEndian16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint16_t littleEndian16(const uint8_t* p) { return static_cast<uint16_t>(p[1] << 8 | p[0]); }
inline uint32_t bigEndian32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint32_t littleEndian32(const uint8_t* p) {
    return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

struct TiffFile {
    int fd = -1;
    uint64_t size = 0;
    bool bigEndian = false;
    const uint8_t* bytes = nullptr;  // the structure in memory, when it is read from there

    TiffFile() = default;
    TiffFile(const TiffFile&) = delete;
    TiffFile& operator=(const TiffFile&) = delete;
    ~TiffFile();

    // Opens the file for reading; false when it cannot be opened or is shorter than 16 bytes.
    bool open(const std::string& path);
    // Reads the file open as descriptor (through a copy of the descriptor, which this object closes); false when
    // it cannot be copied or is shorter than 16 bytes.
    bool openDescriptor(int descriptor);
    // Reads a TIFF structure held in memory instead (an EXIF block), which must outlive this object; false when
    // it is shorter than 16 bytes.
    bool openBytes(const uint8_t* bytes, size_t length);
    // True when [offset, offset + length) lies inside the file (no overflow).
    bool inside(uint64_t offset, uint64_t length) const { return offset <= size && length <= size - offset; }
    // Reads exactly length bytes at offset; false when the range is outside the file or the read fails.
    bool readAt(uint64_t offset, void* dest, size_t length) const;

    uint16_t u16(const uint8_t* p) const { return bigEndian ? bigEndian16(p) : littleEndian16(p); }
    uint32_t u32(const uint8_t* p) const { return bigEndian ? bigEndian32(p) : littleEndian32(p); }
};

// One raw 12-byte directory entry.
struct TiffEntry {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    uint8_t value[4];  // the value field as stored
};

// Checks the header, sets the byte order and reads the entries of the IFD at the header's offset.
// The entry count must lie in 1..maxEntries. False when anything is outside the file or invalid. The IFD's offset
// goes to offset, when given.
bool readFirstIfd(TiffFile& file, std::vector<TiffEntry>& entries, uint16_t maxEntries = 512,
                  uint64_t* offset = nullptr);

// Reads the IFD at offset (entry count 1..maxEntries); false when it is outside the file or invalid.
bool readIfdAt(const TiffFile& file, uint64_t offset, std::vector<TiffEntry>& entries, uint16_t maxEntries);

}  // namespace tv
