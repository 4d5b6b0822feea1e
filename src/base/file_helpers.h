// File helpers shared by the writers and readers: whether two names reach one file, and loops that move a whole
// byte range despite short transfers and interrupts.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace tv {

// Whether two names reach one file: the same file system object (through any link), or, while either does not
// exist, the same resolved path. False for an empty name.
bool sameFile(const std::string& a, const std::string& b);

// Names gathered one by one, each found again by any name that sameFile would match with it, at the cost of one
// look at that name: for checking hundreds of outputs against hundreds of inputs and each other.
class FileIdentities {
public:
    // Adds name (an empty one is never found).
    void add(const std::string& name);
    // The position, in the order added, of the first name that sameFile matches with name; -1 for none.
    int64_t find(const std::string& name) const;

private:
    std::map<std::pair<uint64_t, uint64_t>, int64_t> existing_;  // device and inode of the names that exist
    std::map<std::string, int64_t> missing_;                     // resolved paths of those that do not
    std::map<std::string, int64_t> resolved_;                    // resolved paths of all
    int64_t count_ = 0;
};

// The absolute path a file written at path has: the nearest folder of it that exists, with its links resolved,
// and the rest of the name after it, "." and ".." taken where they stand (so "dir/new/../x.jpg" is "dir/x.jpg",
// and writing there makes no folder "new"). A link to a name that does not exist yet is followed.
std::string resolvedPath(const std::string& path);

// Whether the open descriptor is the file that path names now.
bool isFileAt(int fd, const std::string& path);

// Reads exactly length bytes at offset. False on a read error or when the file ends first.
bool readFullyAt(int fd, uint64_t offset, void* dest, size_t length);

// Writes all length bytes at the current position. False on a write error.
bool writeFully(int fd, const void* data, size_t length);

// Writes all length bytes at offset. False on a write error.
bool writeFullyAt(int fd, uint64_t offset, const void* data, size_t length);

// Whether the file system of the open descriptor has room for bytes more and still keeps a reserve (a twentieth
// of it, at least 1 GiB), so that a temporary spool never takes the room an output or anything else on that disk
// needs.
bool spoolHasRoom(int fd, uint64_t bytes);

}  // namespace tv
