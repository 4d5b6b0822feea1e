// Metadata carried from the first input into the output: a tolerant parse of the first IFD and the EXIF
// IFD it points to. Whatever cannot be read is simply not captured.
#pragma once

#include <string>
#include <vector>

#include "imageio/tiff_file.h"
#include "imageio/tiff_writer.h"

namespace tv {

// Value bytes of an entry: count * size(type) bytes (TIFF 6.0 sizes), from the value field when at most
// 4 bytes, else from the offset it holds. False for types 0 or above 13, more than 16 MiB, or ranges
// outside the file.
bool readEntryValue(const TiffFile& file, const TiffEntry& entry, std::vector<uint8_t>& value);

// Overwrites the fields of metadata with what the TIFF at path holds; non-TIFF files change nothing.
void captureMetadata(const std::string& path, OutputMetadata& metadata);

// The same from a TIFF structure already open (a file, or an EXIF block in memory).
void captureFromTiff(TiffFile& file, OutputMetadata& metadata);

// Everything an image file of any format the loader reads carries: the EXIF (JPEG's APP1, PNG's eXIf, WebP's
// EXIF chunk, HEIF's Exif item, TIFF and DNG), the ICC profile (JPEG's APP2 chunks, PNG's iCCP, WebP's ICCP,
// HEIF's colour profile, TIFF) and the XMP, over what metadata holds. Whatever cannot be read is not captured.
void captureImageMetadata(const std::string& path, OutputMetadata& metadata);
// The same from the file at path already open as file.
void captureImageMetadata(TiffFile& file, const std::string& path, OutputMetadata& metadata);

// What a TIFF at path holds over metadata (as captureMetadata), and the ICC profile of a file of any format (as
// captureImageMetadata) when it holds none of its own; the file is opened once.
void captureTiffMetadata(const std::string& path, OutputMetadata& metadata);

// The EXIF entries of the pixel dimensions, where metadata has them, made width x height.
void setExifDimensions(OutputMetadata& metadata, int32_t width, int32_t height);

}  // namespace tv
