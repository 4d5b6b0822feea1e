#include "app/folder_access.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "pipeline/input_files.h"

namespace tv::app {

namespace fs = std::filesystem;

namespace {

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
    if (relative.find('\0') != std::string::npos) return std::nullopt;
    const fs::path given(relative);
    if (given.is_absolute() || given.has_root_name()) return std::nullopt;
    for (const fs::path& part : given)
        if (part == "..") return std::nullopt;
    std::error_code ec;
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
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name[0] == '.') continue;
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
            listing.frames.push_back({name, taken ? *taken : int64_t(st.st_mtime), uint64_t(st.st_size), look.ours});
        }
    }
    std::sort(listing.folders.begin(), listing.folders.end(), naturalLess);
    std::sort(listing.frames.begin(), listing.frames.end(),
              [](const FrameEntry& a, const FrameEntry& b) { return naturalLess(a.name, b.name); });
    return listing;
}

std::vector<std::vector<std::string>> splitByCaptureTime(const std::vector<FrameEntry>& all) {
    std::vector<FrameEntry> frames;
    std::copy_if(all.begin(), all.end(), std::back_inserter(frames), [](const FrameEntry& f) { return !f.ours; });
    std::vector<std::vector<std::string>> stacks;
    if (frames.empty()) return stacks;
    std::vector<int64_t> gaps;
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

}  // namespace tv::app
