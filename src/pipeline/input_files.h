// What the command for people learns of its inputs before a job: whether each file can be read at all, whether it
// is an earlier result of this program, and the first frame's metadata, all from one look at its first bytes and
// its metadata (no pixel is decoded).
#pragma once

#include <string>
#include <vector>

#include "imageio/tiff_writer.h"

namespace tv {

struct InputLook {
    // It opens, holds more than a header's worth of bytes, and, when its name says a format whose files start
    // with a signature (JPEG, PNG, TIFF, WebP, HEIF), starts with it.
    bool readable = false;
    // Its Software tag names the command for people as what made it: a result (or depth map) of an earlier stack,
    // not a photograph. Its aligned frames are frames.
    bool ours = false;
    OutputMetadata metadata;  // everything it carries
};

InputLook lookAt(const std::string& path);

// Whether a Software tag is one the command for people writes into a result or a depth map.
bool madeByUs(const std::string& software);

// The extensions (lower case, with the dot) of the files a folder's images are taken from: developed images and
// camera raw files.
const std::vector<std::string>& imageExtensions();

// Whether a file's name has one of them (case ignored).
bool isImageName(const std::string& path);

// Whether a name is ordered before another as a person sorts file names: runs of digits by their value (2.jpg
// before 10.jpg), the rest by byte, case ignored (ties by byte).
bool naturalLess(const std::string& a, const std::string& b);

}  // namespace tv
