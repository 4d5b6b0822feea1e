// A kept buffer serves a request of its size or up to an eighth less as it is. Otherwise a fresh buffer is
// mapped while there is room below the high-water mark; at the mark the smallest larger kept buffer is split
// (its tail stays kept, and the two join again when the head comes back), or the largest smaller one is grown
// in place or moved (its pages keep their contents, only the added part is new), so the pages already touched
// are used again rather than given back and cleared anew. Kept buffers never make the mapped total exceed the
// largest total ever in use at once: a job's peak is that of what it uses, while the buffers of one frame serve
// the next. Several kept buffers are not joined into one by moving their pages: measured on a virtual machine,
// moving page-table entries cost more system time than fresh pages.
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

// Grows a mapping from size to wanted, keeping its pages; null when it cannot.
void* grow(void* p, size_t size, size_t wanted) {
#if defined(__linux__)
    void* q = mremap(p, size, wanted, MREMAP_MAYMOVE);
    return q == MAP_FAILED ? nullptr : adviseHugePages(q, wanted);
#else
    (void)p, (void)size, (void)wanted;
    return nullptr;
#endif
}

// Takes kept buffers out, the smallest first (the oldest among equals), until the kept ones and `more` fit
// beside what is in use within the high-water mark; the caller holds the lock and unmaps them after letting it
// go. The large ones stay: a request that finds only smaller buffers has its pages cleared anew.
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
    std::vector<Kept> gone;
    Kept reused{nullptr, 0};
    {
        std::lock_guard<std::mutex> hold(c.lock);
        if (c.limit != 0 && c.inUse + size > c.limit) throw std::bad_alloc();
        // The closest fit above (or at) the size, else the largest below it; the most recently freed among
        // equals.
        size_t above = c.kept.size(), below = c.kept.size();
        for (size_t i = c.kept.size(); i-- > 0;) {
            const size_t s = c.kept[i].size;
            if (s >= size && (above == c.kept.size() || s < c.kept[above].size)) above = i;
            if (s < size && (below == c.kept.size() || s > c.kept[below].size)) below = i;
        }
        const bool fits = above < c.kept.size() && c.kept[above].size - size <= size / 8;
        // Without a fitting buffer, a fresh one while there is room below the high-water mark; at the mark, a
        // kept buffer cut or grown to size.
        const bool room = c.inUse + c.keptBytes + size <= c.highWater;
        const size_t pick = fits || !room ? (above < c.kept.size() ? above : below) : c.kept.size();
        if (pick < c.kept.size()) {
            reused = c.kept[pick];
            c.kept.erase(c.kept.begin() + ptrdiff_t(pick));
            c.keptBytes -= reused.size;
            if (fits) {
                c.inUse += reused.size;
                c.handedOut[reused.buffer] = reused.size;
                return reused.buffer;
            }
            if (kSplittable &&
                reused.size > size) {  // split: the tail stays kept, to join the head again when it comes back
                c.kept.push_back({static_cast<char*>(reused.buffer) + size, reused.size - size});
                c.keptBytes += reused.size - size;
                c.inUse += size;
                c.handedOut[reused.buffer] = size;
                return reused.buffer;
            }
        }
        c.highWater = std::max(c.highWater, c.inUse + size);
        gone = evictLocked(c, size);
        c.inUse += size;
    }
    for (const Kept& k : gone) unmap(k);
    void* p = reused.buffer ? grow(reused.buffer, reused.size, size) : nullptr;
    if (reused.buffer && !p) unmap(reused);
    if (!p) p = mapFresh(size);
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
