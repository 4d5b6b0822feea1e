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

namespace tv {

bool sameFile(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return false;
    struct stat sa {
    }, sb{};
    if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    // A symbolic link to a name that does not exist yet is followed by hand: it is where the file will be.
    auto resolved = [](std::filesystem::path p, std::error_code& ec) {
        p = std::filesystem::absolute(p, ec);
        for (int hops = 0; hops < 40 && !ec && std::filesystem::is_symlink(std::filesystem::symlink_status(p, ec));
             ++hops) {
            const std::filesystem::path target = std::filesystem::read_symlink(p, ec);
            p = target.is_absolute() ? target : p.parent_path() / target;
        }
        return ec ? p : std::filesystem::weakly_canonical(p, ec);
    };
    std::error_code ea, eb;
    const auto ca = resolved(a, ea), cb = resolved(b, eb);
    return !ea && !eb && ca == cb;
}

bool isFileAt(int fd, const std::string& path) {
    struct stat sf {
    }, sp{};
    return ::fstat(fd, &sf) == 0 && ::stat(path.c_str(), &sp) == 0 && sf.st_dev == sp.st_dev && sf.st_ino == sp.st_ino;
}

bool readFullyAt(int fd, uint64_t offset, void* dest, size_t length) {
    auto* out = static_cast<uint8_t*>(dest);
    while (length > 0) {
        const ssize_t n = ::pread(fd, out, std::min<size_t>(length, size_t(1) << 30), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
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
