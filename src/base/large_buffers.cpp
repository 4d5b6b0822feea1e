// A kept buffer serves a request of its size or up to an eighth less as it is; else the smallest larger kept
// buffer is split (its tail stays kept, and the two join again when the head comes back); else the pages of the
// kept buffers, the largest first, are moved into the new buffer (their page-table entries move: nothing is
// cleared or copied), and only what they do not cover is fresh. So the pages already touched are used again
// rather than given back and cleared anew, and the mapped total never exceeds the largest total ever in use at
// once: a job's peak is that of what it uses, and it touches fresh pages only as far as that peak, once, while
// the buffers of one frame serve the next in whatever sizes it asks. (A fresh page costs the system a clearing
// and, on a virtual machine, often a fault of its host as well; measured on one, a 24-megapixel pyramid job that
// grew single buffers touched 2030 MiB of fresh pages for a peak of 1146 MiB and spent 1.4 to 3.4 s in the
// system, and moving pages, 1146 MiB and 1.2 s.) Where pages cannot be moved, the smallest kept buffers go
// back to the system first to make room within the mark.
#include "base/large_buffers.h"
#include "base/large_buffers_internal.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#include <sys/resource.h>
#define TV_MAPPED_BUFFERS 1
#endif

namespace tv {
namespace {

constexpr size_t kHugePage = size_t(2) << 20;

struct Kept {
    void* buffer;
    size_t size;  // the mapping's size
};

struct Cache {
    std::mutex lock;
    std::vector<Kept> kept;  // oldest first
    size_t keptBytes = 0;
    size_t inUse = 0;                             // mapped bytes handed out
    size_t highWater = 0;                         // the most ever handed out at once
    std::unordered_map<void*, size_t> handedOut;  // mapping sizes of the buffers in use
    size_t limit = 0;                             // tests: the most that may be in use at once, 0 for none
};

Cache& cache() {
    static Cache* c = new Cache;  // never destroyed: buffers may be freed during static destruction
    return *c;
}

size_t mappingSize(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

// Mappings can be split and joined (a part of one unmapped on its own); heap blocks, where there are no
// mappings, cannot.
#if defined(TV_MAPPED_BUFFERS)
constexpr bool kSplittable = true;
#else
constexpr bool kSplittable = false;
#endif

void* adviseHugePages(void* p, size_t size) {
#if defined(MADV_HUGEPAGE)
    madvise(p, size, MADV_HUGEPAGE);
#else
    (void)size;
#endif
    return p;
}

void* mapFresh(size_t size) {
#if defined(TV_MAPPED_BUFFERS)
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : adviseHugePages(p, size);
#else
    return std::malloc(size);
#endif
}

void unmap(const Kept& k) {
#if defined(TV_MAPPED_BUFFERS)
    munmap(k.buffer, k.size);
#else
    std::free(k.buffer);
#endif
}

// Moves the pages of a kept mapping to target, inside a fresh mapping, keeping what they hold (their page-table
// entries are moved: nothing is cleared or copied); false when it cannot, the pages left where they were.
#if defined(__linux__)
constexpr bool kMovable = true;
#else
constexpr bool kMovable = false;
#endif
bool movePages(const Kept& k, void* target) {
#if defined(__linux__)
    return mremap(k.buffer, k.size, k.size, MREMAP_MAYMOVE | MREMAP_FIXED, target) != MAP_FAILED;
#else
    (void)k, (void)target;
    return false;
#endif
}

// Takes kept buffers out, the smallest first (the oldest among equals), until the kept ones and `more` fit
// beside what is in use within the high-water mark; the caller holds the lock and unmaps them after letting it
// go. The large ones stay. (Where pages are moved, every kept buffer has been taken before any room is needed.)
std::vector<Kept> evictLocked(Cache& c, size_t more) {
    std::vector<Kept> gone;
    while (!c.kept.empty() && c.inUse + c.keptBytes + more > c.highWater) {
        size_t smallest = 0;
        for (size_t i = 1; i < c.kept.size(); ++i)
            if (c.kept[i].size < c.kept[smallest].size) smallest = i;
        gone.push_back(c.kept[smallest]);
        c.keptBytes -= c.kept[smallest].size;
        c.kept.erase(c.kept.begin() + ptrdiff_t(smallest));
    }
    return gone;
}

}  // namespace

void* allocateLargeBuffer(size_t bytes) {
    const size_t size = mappingSize(bytes);
    Cache& c = cache();
    std::vector<Kept> gone, moved;
    {
        std::lock_guard<std::mutex> hold(c.lock);
        if (c.limit != 0 && c.inUse + size > c.limit) throw std::bad_alloc();
        // The closest fit above (or at) the size; the most recently freed among equals.
        size_t above = c.kept.size();
        for (size_t i = c.kept.size(); i-- > 0;) {
            const size_t s = c.kept[i].size;
            if (s >= size && (above == c.kept.size() || s < c.kept[above].size)) above = i;
        }
        if (above < c.kept.size()) {
            const Kept reused = c.kept[above];
            c.kept.erase(c.kept.begin() + ptrdiff_t(above));
            c.keptBytes -= reused.size;
            const bool fits = reused.size - size <= size / 8;
            const size_t handed = fits || !kSplittable ? reused.size : size;
            if (handed < reused.size) {  // split: the tail stays kept, to join the head again when it comes back
                c.kept.push_back({static_cast<char*>(reused.buffer) + size, reused.size - size});
                c.keptBytes += reused.size - size;
            }
            c.inUse += handed;
            c.handedOut[reused.buffer] = handed;
            return reused.buffer;
        }
        // Every kept buffer is smaller: their pages, the largest first, are moved into the new buffer, so that
        // only the part they do not cover is fresh.
        size_t covered = 0;
        while (kMovable && covered < size && !c.kept.empty()) {
            size_t largest = 0;
            for (size_t i = 1; i < c.kept.size(); ++i)
                if (c.kept[i].size > c.kept[largest].size) largest = i;
            Kept piece = c.kept[largest];
            c.keptBytes -= piece.size;
            c.kept.erase(c.kept.begin() + ptrdiff_t(largest));
            if (piece.size > size - covered) {  // the rest of the last one stays kept
                const size_t take = size - covered;
                c.kept.push_back({static_cast<char*>(piece.buffer) + take, piece.size - take});
                c.keptBytes += piece.size - take;
                piece.size = take;
            }
            moved.push_back(piece);
            covered += piece.size;
        }
        c.highWater = std::max(c.highWater, c.inUse + size);
        gone = evictLocked(c, size);
        c.inUse += size;
    }
    for (const Kept& k : gone) unmap(k);
    void* p = mapFresh(size);
    size_t offset = 0;
    for (const Kept& k : moved) {
        if (p && movePages(k, static_cast<char*>(p) + offset)) {
            offset += k.size;
        } else {
            unmap(k);
        }
    }
    std::lock_guard<std::mutex> hold(c.lock);
    if (!p) {
        c.inUse -= size;
        throw std::bad_alloc();
    }
    c.handedOut[p] = size;
    return p;
}

void releaseLargeBuffer(void* buffer) {
    if (!buffer) return;
    Cache& c = cache();
    std::lock_guard<std::mutex> hold(c.lock);
    const auto at = c.handedOut.find(buffer);
    if (at == c.handedOut.end()) return;
    const size_t size = at->second;
    c.handedOut.erase(at);
    c.inUse -= size;
    c.keptBytes += size;
    // Joined with kept neighbours: a buffer split to serve a smaller one becomes whole again.
    Kept joined{buffer, size};
    for (size_t i = 0; kSplittable && i < c.kept.size();) {
        char* const begin = static_cast<char*>(c.kept[i].buffer);
        if (begin + c.kept[i].size == static_cast<char*>(joined.buffer)) {
            joined = {begin, c.kept[i].size + joined.size};
        } else if (static_cast<char*>(joined.buffer) + joined.size == begin) {
            joined.size += c.kept[i].size;
        } else {
            ++i;
            continue;
        }
        c.kept.erase(c.kept.begin() + ptrdiff_t(i));
        i = 0;
    }
    c.kept.push_back(joined);
}

detail::LargeBufferTotals detail::largeBufferTotals() {
    Cache& c = cache();
    std::lock_guard<std::mutex> hold(c.lock);
    return {c.inUse, c.keptBytes, c.highWater};
}

void releaseKeptLargeBuffers() {
    Cache& c = cache();
    std::vector<Kept> gone;
    {
        std::lock_guard<std::mutex> hold(c.lock);
        gone.swap(c.kept);
        c.keptBytes = 0;
    }
    for (const Kept& k : gone) unmap(k);
}

namespace {

// The value of a "name: N kB" line of a /proc file, in bytes; `none` when there is no such line.
uint64_t procValue(const char* file, const char* name, uint64_t none) {
    std::FILE* f = std::fopen(file, "re");
    if (!f) return none;
    char line[256];
    uint64_t value = none;
    const size_t length = std::strlen(name);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, name, length) == 0 && line[length] == ':') {
            value = std::strtoull(line + length + 1, nullptr, 10) * 1024;
            break;
        }
    std::fclose(f);
    return value;
}

// A number in a cgroup file of this process's cgroup (version 2); `none` when there is none or it reads "max".
uint64_t cgroupValue(const char* name, uint64_t none) {
    std::FILE* f = std::fopen("/proc/self/cgroup", "re");
    if (!f) return none;
    char line[4096];
    std::string group;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "0::", 3) == 0) {
            group = line + 3;
            while (!group.empty() && (group.back() == '\n' || group.back() == '\r')) group.pop_back();
        }
    std::fclose(f);
    if (group.empty()) return none;
    std::FILE* value = std::fopen(("/sys/fs/cgroup" + group + "/" + name).c_str(), "re");
    if (!value) return none;
    char text[64] = {};
    const bool read = std::fgets(text, sizeof text, value) != nullptr;
    std::fclose(value);
    if (!read || text[0] < '0' || text[0] > '9') return none;
    return std::strtoull(text, nullptr, 10);
}

}  // namespace

uint64_t availableMemory() {
    constexpr uint64_t kNone = UINT64_MAX;
    uint64_t most = procValue("/proc/meminfo", "MemAvailable", kNone);
#if defined(__unix__)
    auto leftUnder = [&](int resource, const char* used) {
        rlimit limit{};
        if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
        const uint64_t inUse = procValue("/proc/self/status", used, 0);
        most = std::min<uint64_t>(most, limit.rlim_cur > inUse ? limit.rlim_cur - inUse : 0);
    };
    leftUnder(RLIMIT_AS, "VmSize");
    leftUnder(RLIMIT_DATA, "VmData");
#endif
    const uint64_t cgroupLimit = cgroupValue("memory.max", kNone);
    if (cgroupLimit != kNone) {
        const uint64_t used = cgroupValue("memory.current", 0);
        most = std::min<uint64_t>(most, cgroupLimit > used ? cgroupLimit - used : 0);
    }
    Cache& c = cache();
    std::lock_guard<std::mutex> hold(c.lock);
    if (c.limit != 0) most = std::min<uint64_t>(most, c.limit > c.inUse ? c.limit - c.inUse : 0);
    return most;
}

void setLargeBufferLimitForTesting(size_t bytes) {
    Cache& c = cache();
    std::lock_guard<std::mutex> hold(c.lock);
    c.limit = bytes;
}

}  // namespace tv
