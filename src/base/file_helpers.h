// File helpers shared by the writers and readers: whether two names reach one file, and loops that move a whole
// byte range despite short transfers and interrupts.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tv {

// Whether two names reach one file: the same file system object (through any link), or, while either does not
// exist, the same resolved path. False for an empty name.
bool sameFile(const std::string& a, const std::string& b);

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
