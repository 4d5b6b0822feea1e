// What the command for people learns of its inputs before a job: whether each file can be read at all, whether it
// is an earlier result of this program, and the first frame's metadata, all from one look at its first bytes and
// its metadata (no pixel is decoded).
#pragma once

#include <string>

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

}  // namespace tv
