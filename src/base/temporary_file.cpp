#include "base/temporary_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <utility>

#include "base/cancellation.h"

namespace tv {

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), stream_(other.stream_), cancelSlot_(other.cancelSlot_) {
    other.path_.clear();
    other.fd_ = -1, other.stream_ = nullptr, other.cancelSlot_ = -1;
}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
    if (this != &other) {
        remove();
        std::swap(path_, other.path_);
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
        const int slot = registerTemporaryFile(path);
        const int fd =
            ::open(path.c_str(), (readable ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            path_ = path, fd_ = fd, cancelSlot_ = slot;
            return true;
        }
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
                const std::string name = attempt == 0 ? base : base + "_" + std::to_string(attempt);
                return (std::filesystem::path(dir) / (name + ".bin")).string();
            },
            0600, readable);
    };
    if (tryIn(directory.empty() ? temp : directory)) return true;
    return !directory.empty() && !temp.empty() && std::filesystem::path(directory) != std::filesystem::path(temp) &&
           tryIn(temp);
}

bool TemporaryFile::createBeside(const std::string& target, bool readable) {
    static std::atomic<uint32_t> counter{0};
    const std::filesystem::path path(target);
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    return create(
        [&](int) {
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
        if (stream_) fd_ = -1;
    }
    return stream_;
}

bool TemporaryFile::close() {
    bool ok = true;
    if (stream_) ok = std::fclose(stream_) == 0;
    if (fd_ >= 0) ok = ::close(fd_) == 0 && ok;
    stream_ = nullptr, fd_ = -1;
    return ok;
}

bool TemporaryFile::renameTo(const std::string& target) {
    if (!close() || ::rename(path_.c_str(), target.c_str()) != 0) {
        remove();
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
    if (!path_.empty()) ::unlink(path_.c_str());
    release();
}

void TemporaryFile::release() {
    unregisterTemporaryFile(cancelSlot_);
    path_.clear();
    cancelSlot_ = -1;
}

}  // namespace tv
