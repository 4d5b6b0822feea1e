/*
 * Maps file names to image formats and says which sample depths a format takes, with fixed
 * comparisons and no file access. formatOfPath relies on lowerExtension for folding case, so its
 * own tests need just the lower-case spellings.
 */
#include "imageio/image_formats.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace tv {
std::string lowerExtension(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // bytes above 127 would be as plain char.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return ext;
}

// On false, format keeps the value the caller gave it.
bool formatOfPath(const std::string& path, ImageFormat& format) {
    const std::string ext = lowerExtension(path);
    if (ext == ".tif" || ext == ".tiff")
        format = ImageFormat::Tiff;
    else if (ext == ".png")
        format = ImageFormat::Png;
    else if (ext == ".jpg" || ext == ".jpeg")
        format = ImageFormat::Jpeg;
    else if (ext == ".webp")
        format = ImageFormat::Webp;
    else
        return false;
    return true;
}

const char* formatName(ImageFormat format) {
    switch (format) {
        case ImageFormat::Tiff:
            return "TIFF";
        case ImageFormat::Png:
            return "PNG";
        case ImageFormat::Jpeg:
            return "JPEG";
        case ImageFormat::Webp:
            return "WebP";
    }
    return "";
}

bool formatHoldsDepth(ImageFormat format, int depth) {
    // 8 passes for every format, 16 for TIFF and PNG, any other depth for none.
    if (depth == 8) return true;
    return depth == 16 && (format == ImageFormat::Tiff || format == ImageFormat::Png);
}

}  // namespace tv
