// The application's view of the folder it was given: paths a request names, taken only when they lead to a place
// inside it, the folders and frames below it, and a session's shots split into stacks by their capture times.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tv::app {

// The place a relative path names inside root (root itself for ""), or nothing when it is absolute, has a ".."
// part or a NUL, or leads outside root by any symbolic link on the way. root must be canonical.
std::optional<std::filesystem::path> insideRoot(const std::filesystem::path& root, const std::string& relative);

// A path inside root as requests name it: relative, with "/" between its parts ("" for root).
std::string relativeName(const std::filesystem::path& root, const std::filesystem::path& place);

struct FrameEntry {
    std::string name;      // the file's name in its folder
    int64_t capturedAt;    // seconds since 1970 from the EXIF date taken, else the file's modification time
    uint64_t bytes;
    bool ours = false;     // an earlier result or depth map of this program (its aligned frames are frames)
    uint16_t orientation = 1;  // its EXIF orientation, which its thumbnail (as stored) needs to stand upright
};

struct FolderListing {
    std::vector<std::string> folders;  // names of the folders inside, in natural order (hidden ones left out)
    std::vector<FrameEntry> frames;    // image files, in natural order (hidden ones left out)
};

// What a folder inside root holds (links that lead outside root left out).
FolderListing listFolder(const std::filesystem::path& root, const std::filesystem::path& folder);

// The frames split into stacks where the time between two shots is clearly longer than the stacks' own interval
// (more than four times the median interval and at least 10 s); frames as the listing orders them, earlier results
// left out.
std::vector<std::vector<std::string>> splitByCaptureTime(const std::vector<FrameEntry>& frames);

// The thumbnail a camera put in a JPEG's EXIF (IFD1, a small JPEG of its own), when there is one.
std::optional<std::string> exifThumbnail(const std::filesystem::path& file);

}  // namespace tv::app
