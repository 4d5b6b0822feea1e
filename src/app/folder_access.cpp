/*
 * Works out which place a request's relative path names, lists what a folder holds, splits its
 * shots into stacks, and lifts the small JPEG out of a photo's EXIF. insideRoot is the gate the
 * listing uses too: each directory entry goes back through it as a relative name, so links are
 * judged by where they lead. splitByCaptureTime relies on the order and times of the listed
 * frames. Nothing here keeps state between calls.
 */
#include "app/folder_access.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <fstream>

#include "pipeline/input_files.h"

namespace tv::app {

namespace fs = std::filesystem;

namespace {

// Compares whole path parts rather than characters, so /data/ab is not taken to lie within
// /data/a. Root itself counts as within. Both paths must already be canonical, since a link or
// ".." would be compared by its spelling.
bool within(const fs::path& root, const fs::path& place) {
    auto r = root.begin(), p = place.begin();
    for (; r != root.end(); ++r, ++p)
        if (p == place.end() || *r != *p) return false;
    return true;
}

// "YYYY:MM:DD HH:MM:SS" as seconds since 1970 (the camera's clock taken as UTC: only differences count).
std::optional<int64_t> exifSeconds(const std::string& text) {
    std::tm t{};
    if (text.size() < 19 || !strptime(text.c_str(), "%Y:%m:%d %H:%M:%S", &t)) return std::nullopt;
    return int64_t(timegm(&t));
}

}  // namespace

std::optional<fs::path> insideRoot(const fs::path& root, const std::string& relative) {
    // System calls end a path at the first NUL, so the place opened could otherwise differ from
    // the one checked here.
    if (relative.find('\0') != std::string::npos) return std::nullopt;
    const fs::path given(relative);
    if (given.is_absolute() || given.has_root_name()) return std::nullopt;
    for (const fs::path& part : given)
        if (part == "..") return std::nullopt;
    std::error_code ec;
    // Resolves links in the part of the path that exists and keeps the rest as written, so a name
    // with nothing behind it still passes; callers must check for existence themselves.
    const fs::path place = fs::weakly_canonical(root / given, ec);
    if (ec || !within(root, place)) return std::nullopt;
    return place;
}

std::string relativeName(const fs::path& root, const fs::path& place) {
    const fs::path r = place.lexically_relative(root);
    return r == "." ? std::string() : r.generic_string();
}

FolderListing listFolder(const fs::path& root, const fs::path& folder) {
    FolderListing listing;
    std::error_code ec;
    // A folder that cannot be opened gives an end iterator here, hence an empty listing.
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name[0] == '.') continue;
        // The place returned is the link's target, so a link that stays inside root is listed
        // under its own name but has its target's kind, size and date.
        const auto place = insideRoot(root, relativeName(root, folder / name));
        if (!place) continue;  // a link that leads out
        std::error_code statError;
        if (fs::is_directory(*place, statError)) {
            listing.folders.push_back(name);
        } else if (fs::is_regular_file(*place, statError) && isImageName(name)) {
            struct stat st {};
            if (::stat(place->c_str(), &st) != 0) continue;
            const InputLook look = lookAt(place->string());
            const auto taken = exifSeconds(look.metadata.dateTime);
            listing.frames.push_back({name, taken ? *taken : int64_t(st.st_mtime), uint64_t(st.st_size), look.ours,
                                      look.metadata.orientation});
        }
    }
    std::sort(listing.folders.begin(), listing.folders.end(), naturalLess);
    std::sort(listing.frames.begin(), listing.frames.end(),
              [](const FrameEntry& a, const FrameEntry& b) { return naturalLess(a.name, b.name); });
    return listing;
}

// Shots at 0, 2, 4, 60, 62 and 64 s have gaps 2, 2, 56, 2, 2: the median is 2, the limit max(10,
// 8) = 10, and only 56 exceeds it, giving two stacks of three.
std::vector<std::vector<std::string>> splitByCaptureTime(const std::vector<FrameEntry>& all) {
    std::vector<FrameEntry> frames;
    std::copy_if(all.begin(), all.end(), std::back_inserter(frames), [](const FrameEntry& f) { return !f.ours; });
    std::vector<std::vector<std::string>> stacks;
    if (frames.empty()) return stacks;
    std::vector<int64_t> gaps;
    // The frames are in name order, so time may step backwards; a jump either way counts.
    for (size_t k = 1; k < frames.size(); ++k) gaps.push_back(std::abs(frames[k].capturedAt - frames[k - 1].capturedAt));
    std::vector<int64_t> sorted = gaps;
    std::sort(sorted.begin(), sorted.end());
    const int64_t median = sorted.empty() ? 0 : sorted[sorted.size() / 2];
    const int64_t split = std::max<int64_t>(10, 4 * median);
    stacks.push_back({frames[0].name});
    for (size_t k = 1; k < frames.size(); ++k) {
        if (gaps[k - 1] > split) stacks.emplace_back();
        stacks.back().push_back(frames[k].name);
    }
    return stacks;
}

std::optional<std::string> exifThumbnail(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string head(256 * 1024, '\0');
    in.read(head.data(), std::streamsize(head.size()));
    head.resize(size_t(in.gcount()));
    if (head.size() < 4 || uint8_t(head[0]) != 0xFF || uint8_t(head[1]) != 0xD8) return std::nullopt;
    // The APP1 segment that starts "Exif\0\0", among the first segments.
    size_t at = 2;
    // Four bytes must be left, as the marker and its length are read before anything else is
    // checked.
    while (at + 4 <= head.size() && uint8_t(head[at]) == 0xFF) {
        const uint8_t marker = uint8_t(head[at + 1]);
        const size_t length = size_t(uint8_t(head[at + 2])) << 8 | uint8_t(head[at + 3]);
        if (marker == 0xDA || length < 2) break;  // the image data: no EXIF before it
        if (marker == 0xE1 && length >= 8 && head.compare(at + 4, 6, std::string("Exif\0\0", 6)) == 0) {
            // Offsets inside EXIF count from tiff, which follows the marker and length (4 bytes)
            // and the "Exif" header (6).
            const size_t tiff = at + 10, end = std::min(head.size(), at + 2 + length);
            if (tiff + 8 > end) return std::nullopt;
            const bool little = head[tiff] == 'I';
            auto u16 = [&](size_t o) -> uint32_t {
                // A read past the segment gives 0, so a damaged offset ends in the checks below
                // instead of outside the buffer.
                if (tiff + o + 2 > end) return 0;
                const uint8_t a = uint8_t(head[tiff + o]), b = uint8_t(head[tiff + o + 1]);
                return little ? uint32_t(a | b << 8) : uint32_t(a << 8 | b);
            };
            auto u32 = [&](size_t o) -> uint32_t {
                return little ? (u16(o) | u16(o + 2) << 16) : (u16(o) << 16 | u16(o + 2));
            };
            const uint32_t ifd0 = u32(4);
            // A directory is a 2-byte count, 12 bytes per entry, then the offset of the next one:
            // with ifd0 = 8 and 10 entries, that link is at 8 + 2 + 120 = 130.
            const uint32_t ifd1 = ifd0 ? u32(ifd0 + 2 + 12 * u16(ifd0)) : 0;
            if (ifd1 == 0 || tiff + ifd1 + 2 > end) return std::nullopt;
            uint32_t offset = 0, bytes = 0;
            for (uint32_t k = 0, n = u16(ifd1); k < n && k < 64; ++k) {
                const size_t entry = ifd1 + 2 + 12 * k;
                if (u16(entry) == 0x201) offset = u32(entry + 8);
                if (u16(entry) == 0x202) bytes = u32(entry + 8);
            }
            if (bytes < 4 || offset == 0 || tiff + size_t(offset) + bytes > end) return std::nullopt;
            std::string thumbnail = head.substr(tiff + offset, bytes);
            if (uint8_t(thumbnail[0]) != 0xFF || uint8_t(thumbnail[1]) != 0xD8) return std::nullopt;
            return thumbnail;
        }
        // The length counts its own two bytes but not the marker's two.
        at += 2 + length;
    }
    return std::nullopt;
}

}  // namespace tv::app
