// Hands fuzz data to readers that take a path: an anonymous in-memory file named through /proc.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

struct FuzzFile {
    int fd;
    std::string path;
    FuzzFile(const uint8_t* data, size_t size) : fd(memfd_create("fuzz", 0)) {
        size_t done = 0;
        while (done < size) {
            ssize_t n = write(fd, data + done, size - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        path = "/proc/self/fd/" + std::to_string(fd);
    }
    ~FuzzFile() { close(fd); }
};
