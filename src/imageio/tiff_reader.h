// The engine's own reader for the common input: uncompressed, strip-organised, interleaved, upright
// TIFF with 8- or 16-bit unsigned samples, grey (BlackIsZero) or RGB(A). Everything else is declined.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imageio/image.h"
#include "imageio/tiff_file.h"

namespace tv {

// True with image filled when the file is of the accepted family; plain false (no message) otherwise,
// and the image must then not be used. Only memory exhaustion throws.
bool readTiff(const std::string& path, Image16& image);

// Single value of an entry: BYTE/SBYTE the first byte, SHORT/SSHORT the first two bytes, anything else
// the four bytes of the value field. The count is ignored and no offset is followed.
uint32_t readTiffScalar(const TiffFile& file, const TiffEntry& entry);

// Values of a SHORT/SSHORT/LONG/SLONG/FLOAT/IFD entry with 1..65536 elements, zero-extended. False (and
// values unchanged) for other types, bad counts or ranges outside the file.
bool readTiffArray(const TiffFile& file, const TiffEntry& entry, std::vector<uint32_t>& values);

}  // namespace tv
