// Row-range access to uncompressed, interleaved, upright 16-bit RGB TIFF files in strips: an index of
// where each strip lies, then positioned reads of any row range straight into an Image16.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/problem.h"
#include "imageio/image.h"
#include "imageio/tiff_file.h"

namespace tv {

struct TiffStripIndex {
    std::string path;
    int32_t width = 0;
    int32_t height = 0;
    int32_t rowsPerStrip = 0;
    bool bigEndian = false;
    std::vector<uint64_t> stripOffsets;
    std::vector<uint64_t> stripByteCounts;
};

// Clears index, then fills it and returns true when the file qualifies; false (index empty) otherwise.
bool buildStripIndex(const std::string& path, TiffStripIndex& index);

// Rows [rowStart, rowEnd) (clamped to the image) into image, reusing its buffer when the size matches.
// An empty range gives an empty image and true. False with problem set on an I/O failure (StripOpenFailed,
// StripReadFailed, with the file's path).
bool readStripRows(const TiffStripIndex& index, int32_t rowStart, int32_t rowEnd, Image16& image, Problem& problem);

// Rows [start, end) (inside the image) straight into rows, which holds (end - start) x width x 3 samples.
// False with problem set on an I/O failure; nothing to do for an empty range.
bool readStripRowsInto(const TiffStripIndex& index, int32_t start, int32_t end, uint16_t* rows, Problem& problem);
// Opens index's file for the reads below; false with problem set when it cannot be opened.
bool openStripFile(const TiffStripIndex& index, TiffFile& file, Problem& problem);
// The same from index's file already open as file (positioned reads: any number of threads at once).
bool readStripRowsInto(const TiffStripIndex& index, const TiffFile& file, int32_t start, int32_t end, uint16_t* rows,
                       Problem& problem);

}  // namespace tv
