// Transfers are split below 1 GiB per call, the most some kernels move at once.
#include "base/file_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

namespace tv {

std::string resolvedPath(const std::string& path) {
    namespace fs = std::filesystem;
    if (path.empty()) return path;
    std::error_code ec;
    fs::path p = fs::absolute(path, ec);
    if (ec) return path;
    // A symbolic link to a name that does not exist yet is followed by hand: it is where the file will be.
    for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(p, ec)) && !fs::exists(p, ec); ++hops) {
        const fs::path target = fs::read_symlink(p, ec);
        if (ec) break;
        p = target.is_absolute() ? target : p.parent_path() / target;
    }
    // The longest leading part that exists, as the system resolves it; the rest as a name, "." and ".." taken
    // where they stand, as the folders a writer makes for it would resolve them.
    fs::path existing = p.root_path();
    std::vector<fs::path> rest;
    bool found = true;
    for (const fs::path& part : p.relative_path()) {
        if (found && fs::exists(existing / part, ec)) {
            existing /= part;
            continue;
        }
        found = false;
        rest.push_back(part);
    }
    fs::path result = fs::canonical(existing, ec);
    if (ec) result = existing;
    for (const fs::path& part : rest) {
        if (part == "..")
            result = result.has_relative_path() ? result.parent_path() : result;
        else if (part != "." && !part.empty())
            result /= part;
    }
    // What the rest names may exist after all (a ".." that came back into existing folders). A name that ends
    // in "/" names a folder, and stays one.
    const fs::path again = fs::canonical(result, ec);
    return (ec ? result : again).string() + (path.back() == '/' ? "/" : "");
}

bool sameFile(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return false;
    struct stat sa {
    }, sb{};
    if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    return resolvedPath(a) == resolvedPath(b);
}

void FileIdentities::add(const std::string& name) {
    const int64_t position = count_++;
    if (name.empty()) return;
    const std::string resolved = resolvedPath(name);
    struct stat st {};
    if (::stat(name.c_str(), &st) == 0)
        existing_.emplace(std::pair{uint64_t(st.st_dev), uint64_t(st.st_ino)}, position);
    else
        missing_.emplace(resolved, position);
    resolved_.emplace(resolved, position);  // the first name of a path is the one found
}

int64_t FileIdentities::find(const std::string& name) const {
    if (name.empty()) return -1;
    const std::string resolved = resolvedPath(name);
    struct stat st {};
    // Two names that exist are one file when they are one object; else when they resolve to one path.
    const auto& byPath = ::stat(name.c_str(), &st) == 0 ? missing_ : resolved_;
    int64_t first = -1;
    if (const auto it = byPath.find(resolved); it != byPath.end()) first = it->second;
    if (&byPath == &missing_)
        if (const auto it = existing_.find({uint64_t(st.st_dev), uint64_t(st.st_ino)}); it != existing_.end())
            first = first < 0 ? it->second : std::min(first, it->second);
    return first;
}

bool isFileAt(int fd, const std::string& path) {
    struct stat sf {
    }, sp{};
    return ::fstat(fd, &sf) == 0 && ::stat(path.c_str(), &sp) == 0 && sf.st_dev == sp.st_dev && sf.st_ino == sp.st_ino;
}

bool readFullyAt(int fd, uint64_t offset, void* dest, size_t length) {
    auto* out = static_cast<uint8_t*>(dest);
    while (length > 0) {
        // pread leaves the descriptor's file position alone, so offset must advance by hand after
        // a short read.
        const ssize_t n = ::pread(fd, out, std::min<size_t>(length, size_t(1) << 30), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file ended early; dest may by then be partly filled.
        if (n <= 0) return false;
        out += n;
        offset += static_cast<uint64_t>(n);
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool writeFully(int fd, const void* data, size_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (length > 0) {
        const ssize_t n = ::write(fd, p, std::min<size_t>(length, size_t(1) << 30));
        if (n < 0 && errno == EINTR) continue;
        // After a failure, earlier rounds may already have written the front part of the data.
        if (n <= 0) return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool writeFullyAt(int fd, uint64_t offset, const void* data, size_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (length > 0) {
        const ssize_t n = ::pwrite(fd, p, std::min<size_t>(length, size_t(1) << 30), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        offset += static_cast<uint64_t>(n);
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool spoolHasRoom(int fd, uint64_t bytes) {
    struct statvfs fs {};
    if (::fstatvfs(fd, &fs) != 0) return false;
    const uint64_t total = uint64_t(fs.f_blocks) * fs.f_frsize, free = uint64_t(fs.f_bavail) * fs.f_frsize;
    const uint64_t reserve = std::max<uint64_t>(total / 20, uint64_t(1) << 30);
    return free >= reserve + bytes;
}

}  // namespace tv
