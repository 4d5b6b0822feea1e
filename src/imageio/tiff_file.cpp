// Positioned, bounds-checked reads of a classic TIFF file and its directory entries.
#include "imageio/tiff_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "base/file_helpers.h"

namespace tv {

// Closes whatever open or openDescriptor left in fd, including after they returned false, so their
// early returns need no cleanup. With openBytes fd stays -1 and the caller keeps the memory.
TiffFile::~TiffFile() {
    if (fd >= 0) ::close(fd);
}

bool TiffFile::open(const std::string& path) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // a FIFO must not block; it is refused below
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    size = static_cast<uint64_t>(st.st_size);
    return size >= 16;
}

bool TiffFile::openDescriptor(int descriptor) {
    fd = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return false;
    size = static_cast<uint64_t>(st.st_size);
    return size >= 16;
}

bool TiffFile::openBytes(const uint8_t* data, size_t length) {
    bytes = data, size = length;
    return size >= 16;
}

bool TiffFile::readAt(uint64_t offset, void* dest, size_t length) const {
    // The memcpy below has no bound of its own, so this check must come first for both sources.
    if (!inside(offset, length)) return false;
    if (bytes) {
        std::memcpy(dest, bytes + offset, length);
        return true;
    }
    return readFullyAt(fd, offset, dest, length);
}

bool readIfdAt(const TiffFile& file, uint64_t offset, std::vector<TiffEntry>& entries, uint16_t maxEntries) {
    // Subtracting after the first test cannot wrap, even for a huge offset: with size 16, offset
    // 15 leaves 1 byte and fails.
    if (offset > file.size || file.size - offset < 2) return false;
    uint8_t countBytes[2];
    if (!file.readAt(offset, countBytes, 2)) return false;
    const uint16_t count = file.u16(countBytes);
    if (count < 1 || count > maxEntries) return false;
    std::vector<uint8_t> raw(static_cast<size_t>(count) * 12);
    if (!file.readAt(offset + 2, raw.data(), raw.size())) return false;
    // Reached only once the whole table has been read, so a failure leaves entries as they were.
    entries.resize(count);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* p = raw.data() + i * 12;
        entries[i].tag = file.u16(p);
        entries[i].type = file.u16(p + 2);
        entries[i].count = file.u32(p + 4);
        // Kept in file order because the layout depends on the type: a SHORT fills only the first
        // two bytes.
        std::memcpy(entries[i].value, p + 8, 4);
    }
    return true;
}

bool readFirstIfd(TiffFile& file, std::vector<TiffEntry>& entries, uint16_t maxEntries, uint64_t* offset) {
    uint8_t header[8];
    if (!file.readAt(0, header, 8)) return false;
    // The byte order must be settled before u32 decodes the IFD offset: 00 00 00 08 is 8 after MM,
    // but 134217728 if read as II.
    if (header[0] == 'I' && header[1] == 'I' && header[2] == 42 && header[3] == 0) {
        file.bigEndian = false;
    } else if (header[0] == 'M' && header[1] == 'M' && header[2] == 0 && header[3] == 42) {
        file.bigEndian = true;
    } else {
        return false;
    }
    // Stored before the IFD is read, so it is set even when that read fails.
    if (offset) *offset = file.u32(header + 4);
    return readIfdAt(file, file.u32(header + 4), entries, maxEntries);
}

}  // namespace tv
