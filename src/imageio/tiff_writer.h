// The output writer: one little-endian baseline TIFF, 16-bit RGB in a single uncompressed strip, with
// the carried metadata in the first IFD and an optional EXIF IFD. No TIFF library is used.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/problem.h"
#include "imageio/image.h"

namespace tv {

struct ExifEntry {
    uint16_t tag = 0;
    uint16_t type = 0;
    uint32_t count = 0;
    std::vector<uint8_t> value;  // count * size(type) bytes, little-endian
};

struct OutputMetadata {
    uint32_t xResolutionNumerator = 300;
    uint32_t xResolutionDenominator = 1;
    uint32_t yResolutionNumerator = 300;
    uint32_t yResolutionDenominator = 1;
    uint16_t resolutionUnit = 2;
    uint16_t orientation = 1;  // as the first input's EXIF tells (the engine's own TIFF always says 1)
    std::string make;
    std::string model;
    std::string software = "墨汐岚 (Tamrivolen)";
    std::string dateTime;
    std::string artist;
    std::string copyright;
    std::vector<uint8_t> iccProfile;
    std::vector<uint8_t> xmp;
    std::vector<uint8_t> iptc;  // IPTC-IIM records
    std::vector<ExifEntry> exifEntries;
    // Carried into the EXIF of the writers' formats (not into the engine's own TIFF, whose tags are fixed).
    std::string imageDescription;
    std::vector<ExifEntry> gpsEntries;  // the GPS IFD's entries, little-endian
};

// The header bytes that precede the pixel data (header, IFDs, out-of-line values, padding to 16).
std::vector<uint8_t> buildTiffHeader(const Image16& image, const OutputMetadata& metadata);

// The EXIF block of JPEG's APP1 (after its "Exif\0\0"), PNG's eXIf and WebP's EXIF chunk: a little-endian TIFF
// structure whose first IFD holds the resolution, description, make, model, software, date, artist and copyright,
// and points to an EXIF IFD with the carried EXIF entries and a GPS IFD with the carried GPS entries.
std::vector<uint8_t> exifBlock(const OutputMetadata& metadata);

// An IFD of the entries (in tag order, one of each tag) with its values, laid out to stand at the even offset
// origin of a little-endian classic TIFF file; empty when there are none.
std::vector<uint8_t> ifdAt(const std::vector<ExifEntry>& entries, uint32_t origin);

// Writes the complete file into a new temporary file beside path, flushes it to disk and renames it over
// path; an existing file at path is untouched on any failure and no temporary file is left behind. An
// existing FIFO or device at path is instead opened for writing and written through, and stays what it is.
// False with problem set: EmptyImage, TiffTooLarge, TiffWithMetadataTooLarge, OutputNotCreated, OutputDiskError,
// OutputNotReplaced.
bool writeTiff(const std::string& path, const Image16& image, const OutputMetadata& metadata, Problem& problem);

}  // namespace tv
