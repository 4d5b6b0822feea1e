// File helpers shared by the writers and readers: exclusive creation of a fresh file (never an existing name,
// never through a link), and loops that move a whole byte range despite short transfers and interrupts.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace tv {

// Creates a new write-only file at nameFor(attempt) for attempt = 0, 1, ... (at most 100 names), skipping names
// that already exist. mode is filtered by the umask; read-write when readable. Returns the descriptor and sets path, or
// -1 when a name could not be created for another reason or every name was taken.
// With cancelSlot, each name is registered for removal on cancellation before it is tried (and let go when it
// cannot be created), so a cancellation at any moment leaves nothing behind; *cancelSlot is then the created
// file's slot (-1 when none was free), for the caller to unregister. The names must be fresh ones of this
// process (its id and a clock tick in them), so that a name registered before it is tried is nobody else's.
int createExclusiveFile(const std::function<std::string(int attempt)>& nameFor, mode_t mode, std::string& path,
                        bool readable = false, int* cancelSlot = nullptr);

// Creates a fresh spool file <prefix>_<pid>_<tick>[_n].bin in directory, or, when that fails, in the system's
// temporary directory (an empty directory means that one alone). Read-write when readable, else write-only.
// Returns the descriptor and sets path, or -1 with path empty. cancelSlot as for createExclusiveFile.
int createSpoolFile(const std::string& directory, const std::string& prefix, bool readable, std::string& path,
                    int* cancelSlot = nullptr);

// Whether two names reach one file: the same file system object (through any link), or, while either does not
// exist, the same absolute path once symbolic links and dot segments are resolved. False for an empty name.
bool sameFile(const std::string& a, const std::string& b);

// Whether the open descriptor is the file that path names now.
bool isFileAt(int fd, const std::string& path);

// Reads exactly length bytes at offset. False on a read error or when the file ends first.
bool readFullyAt(int fd, uint64_t offset, void* dest, size_t length);

// Writes all length bytes at the current position. False on a write error.
bool writeFully(int fd, const void* data, size_t length);

}  // namespace tv
