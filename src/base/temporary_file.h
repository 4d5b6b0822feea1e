// The one owner of a temporary file (a median spool, kept frames, an unfinished output, the self-test's files):
// created exclusively under a fresh name of this process (never an existing name, never through a link), its
// name registered for removal on cancellation before the file exists, and removed and let go on every path when
// the owner goes, unless it was renamed into place or kept.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace tv {

class TemporaryFile {
public:
    TemporaryFile() = default;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    TemporaryFile(TemporaryFile&& other) noexcept;
    TemporaryFile& operator=(TemporaryFile&& other) noexcept;
    ~TemporaryFile() { remove(); }

    // Creates the file at nameFor(attempt) for attempt = 0, 1, ... (at most 100 names), skipping names that
    // exist; mode is filtered by the umask; read-write when readable, else write-only. The names must be fresh
    // ones of this process (its id and a clock tick in them), so that a name registered before it is tried is
    // nobody else's. False when a name could not be created for another reason or every name was taken.
    bool create(const std::function<std::string(int attempt)>& nameFor, mode_t mode, bool readable);
    // A spool file <prefix>_<pid>_<tick>[_n].bin in directory, or, when that fails, in the system's temporary
    // directory (an empty directory means that one alone), readable by this user alone. Its name is removed as soon
    // as it is open (the descriptor keeps the file until it is closed), so that nothing is left even when the
    // process is killed; path() still tells where it was.
    bool createSpool(const std::string& directory, const std::string& prefix, bool readable);
    // A hidden file .<name>.tv<pid>_<n>_<tick>.tmp beside target (which need not exist, nor its folder, which is
    // made: the folders made are added to madeFolders, the deepest last, when given), with the permissions a new
    // file gets under the umask: an output written in full and then renamed over target.
    bool createBeside(const std::string& target, bool readable, std::vector<std::string>* madeFolders = nullptr);

    bool exists() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    // The open descriptor (-1 once closed); owned by this object.
    int descriptor() const { return fd_; }
    // The descriptor as a buffered stream in mode, which takes it over: closing the stream closes it. Null when
    // that fails (the descriptor stays).
    FILE* stream(const char* mode);
    // Closes the descriptor or stream; false when closing reported an error (data that did not reach the file).
    bool close();
    // Closes it and renames it to target, which it replaces in one step (unless replace is false: then a file
    // that is at target stays, and the rename fails with errno EEXIST); it is then no longer this owner's.
    // False when closing or renaming fails, and the file is then removed.
    bool renameTo(const std::string& target, bool replace = true);
    // Closes it and leaves it where it is, no longer this owner's.
    void keep();
    // Closes and deletes it (errors ignored) and lets its registration go; nothing when there is no file.
    void remove();

private:
    void release();

    std::string path_;
    bool named_ = false;  // path_ still names it
    int fd_ = -1;
    FILE* stream_ = nullptr;
    int cancelSlot_ = -1;
};

}  // namespace tv
