/*
 * Creates, hands on and deletes a process's temporary files through one small state: path, whether
 * the path still names the file, descriptor or stream, and cancellation slot. The spool and
 * beside-target variants only choose names and pass them to create(), which fills that state after
 * an exclusive open. Output is written through the descriptor or the stream, and the file then
 * ends in renameTo(), keep() or remove(). Each of these closes first and finishes in release(),
 * which returns the object to its empty state so that it can be used again.
 */
#include "base/temporary_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <utility>

#include "base/cancellation.h"

namespace tv {

// The source is emptied field by field because its destructor still runs remove(), which would
// otherwise close the descriptor and unlink the file now held here.
TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : path_(std::move(other.path_)),
      named_(other.named_),
      fd_(other.fd_),
      stream_(other.stream_),
      cancelSlot_(other.cancelSlot_) {
    other.path_.clear();
    other.named_ = false;
    other.fd_ = -1, other.stream_ = nullptr, other.cancelSlot_ = -1;
}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
    if (this != &other) {
        // After remove() every field here is at its empty value, so the swaps leave other empty
        // and its destructor has nothing to delete.
        remove();
        std::swap(path_, other.path_);
        std::swap(named_, other.named_);
        std::swap(fd_, other.fd_);
        std::swap(stream_, other.stream_);
        std::swap(cancelSlot_, other.cancelSlot_);
    }
    return *this;
}

bool TemporaryFile::create(const std::function<std::string(int attempt)>& nameFor, mode_t mode, bool readable) {
    remove();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string path = nameFor(attempt);
        // Registering only after the open would leave a moment in which a cancellation misses the
        // new file.
        const int slot = registerTemporaryFile(path);
        const int fd =
            ::open(path.c_str(), (readable ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            path_ = path, fd_ = fd, cancelSlot_ = slot, named_ = true;
            return true;
        }
        // errno is saved before unregistering, which could change it; only EEXIST is worth another
        // name, since other errors, such as a missing folder, would most likely repeat.
        const int error = errno;
        unregisterTemporaryFile(slot);
        if (error != EEXIST) break;
    }
    return false;
}

bool TemporaryFile::createSpool(const std::string& directory, const std::string& prefix, bool readable) {
    std::error_code ec;
    std::string temp = std::filesystem::temp_directory_path(ec).string();
    if (ec) temp.clear();
    auto tryIn = [&](const std::string& dir) {
        if (dir.empty()) return false;
        const auto tick = std::chrono::steady_clock::now().time_since_epoch().count();
        const std::string base = prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(tick);
        return create(
            [&](int attempt) {
                // With base p_12_345 the attempts give p_12_345.bin, p_12_345_1.bin,
                // p_12_345_2.bin and so on.
                const std::string name = attempt == 0 ? base : base + "_" + std::to_string(attempt);
                return (std::filesystem::path(dir) / (name + ".bin")).string();
            },
            0600, readable);
    };
    // The system directory is a second choice only when it is known and differs from the one that
    // just failed.
    const bool created = tryIn(directory.empty() ? temp : directory) ||
                         (!directory.empty() && !temp.empty() &&
                          std::filesystem::path(directory) != std::filesystem::path(temp) && tryIn(temp));
    // If the unlink fails, named_ and the slot stay set, so remove() or a cancellation can still
    // delete the file. Once it succeeds, named_ is false and remove() leaves alone whatever later
    // takes that path.
    if (created && ::unlink(path_.c_str()) == 0) {
        named_ = false;
        unregisterTemporaryFile(cancelSlot_);
        cancelSlot_ = -1;
    }
    return created;
}

bool TemporaryFile::createBeside(const std::string& target, bool readable, std::vector<std::string>* madeFolders) {
    static std::atomic<uint32_t> counter{0};
    const std::filesystem::path path(target);
    std::error_code ec;
    if (path.has_parent_path()) {
        // Collected before create_directories, after which nothing would be missing. For a/b/c.tif
        // with neither folder present it holds a/b, a, and the reverse walk reports a, then a/b.
        std::vector<std::string> missing;  // the folders to be made, the deepest first
        for (std::filesystem::path p = path.parent_path(); !p.empty() && !std::filesystem::exists(p, ec);
             p = p.parent_path()) {
            missing.push_back(p.string());
            if (p == p.parent_path()) break;
        }
        std::filesystem::create_directories(path.parent_path(), ec);
        if (madeFolders)
            for (auto it = missing.rbegin(); it != missing.rend(); ++it)
                if (std::filesystem::is_directory(*it, ec)) madeFolders->push_back(*it);
    }
    return create(
        [&](int) {
            // The attempt number is not needed: the shared atomic counter changes the name on
            // every call, also between threads within one tick.
            const auto tick = std::chrono::steady_clock::now().time_since_epoch().count();
            const std::string name = "." + path.filename().string() + ".tv" + std::to_string(::getpid()) + "_" +
                                     std::to_string(counter++) + "_" + std::to_string(tick % 1000000) + ".tmp";
            return (path.parent_path() / name).string();
        },
        0666, readable);
}

FILE* TemporaryFile::stream(const char* mode) {
    if (!stream_ && fd_ >= 0) {
        stream_ = ::fdopen(fd_, mode);
        // The stream now owns the descriptor; keeping it here too would make close() close it
        // twice.
        if (stream_) fd_ = -1;
    }
    return stream_;
}

bool TemporaryFile::close() {
    bool ok = true;
    if (stream_) ok = std::fclose(stream_) == 0;
    // The close stands before && ok so that it runs even after a failed fclose.
    if (fd_ >= 0) ok = ::close(fd_) == 0 && ok;
    stream_ = nullptr, fd_ = -1;
    return ok;
}

bool TemporaryFile::renameTo(const std::string& target, bool replace) {
    // Closing comes first because a late write error can surface there, and an incomplete file
    // must not replace target.
    bool renamed = close();
    if (renamed && replace) renamed = ::rename(path_.c_str(), target.c_str()) == 0;
    if (renamed && !replace) {
        renamed = ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0;
        // A file system that cannot rename so: a second name made exclusively, then the first one dropped.
        if (!renamed && (errno == EINVAL || errno == ENOSYS))
            renamed = ::link(path_.c_str(), target.c_str()) == 0 && ::unlink(path_.c_str()) == 0;
    }
    if (!renamed) {
        // remove() makes system calls that may overwrite errno, which the caller reads for the
        // cause.
        const int error = errno;
        remove();
        errno = error;
        return false;
    }
    release();
    return true;
}

void TemporaryFile::keep() {
    close();
    release();
}

void TemporaryFile::remove() {
    close();
    if (!path_.empty() && named_) ::unlink(path_.c_str());
    release();
}

void TemporaryFile::release() {
    unregisterTemporaryFile(cancelSlot_);
    path_.clear();
    named_ = false;
    cancelSlot_ = -1;
}

}  // namespace tv
