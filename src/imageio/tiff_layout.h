// The tags of a classic TIFF's first IFD that say how its pixels are stored, read by one set of rules for
// every part of the engine that decides from them (the own reader and the strip index), each of which then
// applies its own acceptance.
#pragma once

#include <cstdint>
#include <vector>

#include "imageio/tiff_file.h"

namespace tv {

struct TiffLayout {
    uint32_t width = 0;                   // 0 when absent
    uint32_t height = 0;                  // 0 when absent
    std::vector<uint32_t> bitsPerSample;  // the last readable BitsPerSample entry; empty when there is none
    bool bitsUnreadable = false;          // some BitsPerSample entry could not be read
    bool bitsMixed = false;               // some BitsPerSample entry held differing values
    bool bitsThree16 = false;             // some BitsPerSample entry held exactly 16, 16, 16
    uint32_t compression = 1;
    int64_t photometric = -1;      // -1 when absent
    int64_t samplesPerPixel = -1;  // -1 when absent
    uint32_t planarConfiguration = 1;
    uint32_t orientation = 1;
    std::vector<uint32_t> sampleFormats;  // the last readable SampleFormat entry; empty when there is none
    uint32_t rowsPerStrip = 0;            // 0 when absent
    std::vector<uint32_t> stripOffsets;
    std::vector<uint32_t> stripByteCounts;
    bool tiled = false;              // TileWidth or TileLength present
    bool reducedResolution = false;  // NewSubfileType bit 0: a preview or thumbnail of the real image
    bool dng = false;                // DNGVersion present: the full image is the camera data, for the raw decoder

    // The first IFD is not the image itself: a preview ahead of the raw data, or any DNG.
    bool notTheImage() const { return reducedResolution || dng; }

    // True when every SampleFormat value read is 1 (unsigned integers); true without the tag.
    bool unsignedSamples() const;
};

// Single value of an entry: BYTE/SBYTE the first byte, SHORT/SSHORT the first two bytes, anything else
// the four bytes of the value field. The count is ignored and no offset is followed.
uint32_t readTiffScalar(const TiffFile& file, const TiffEntry& entry);

// Values of a SHORT/SSHORT/LONG/SLONG/FLOAT/IFD entry with 1..65536 elements, zero-extended. False (and
// values unchanged) for other types, bad counts or ranges outside the file.
bool readTiffArray(const TiffFile& file, const TiffEntry& entry, std::vector<uint32_t>& values);

// Opens nothing: checks the header of the open file, reads its first IFD and fills layout from its entries
// in their order (a later entry of a tag overrides an earlier one). False when the header or the IFD is
// invalid or outside the file.
bool readTiffLayout(TiffFile& file, TiffLayout& layout);

}  // namespace tv
