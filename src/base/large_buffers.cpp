// A kept buffer serves a request of its size or up to an eighth less as it is. Otherwise a fresh buffer is
// mapped while there is room below the high-water mark; at the mark the smallest larger kept buffer is split
// (its tail stays kept, and the two join again when the head comes back), or, when every kept buffer is smaller,
// the largest is grown in place or moved, and where the system can move pages from one mapping to another, the
// next largest are moved in behind it (pages keep their contents; only what they do not cover is new). So the
// pages already touched are used again rather than given back and cleared anew, as they would be if the other
// kept buffers made room for new pages. Kept buffers never make the mapped total exceed the largest total ever
// in use at once: a job's peak is that of what it uses, while the buffers of one frame serve the next.
#include "base/large_buffers.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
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

// Whether pages can be moved from one mapping into another (several kept buffers made one).
#if defined(__linux__)
constexpr bool kStitchable = true;
#else
constexpr bool kStitchable = false;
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

#if defined(__linux__)
// Moves bytes of mapped pages from `from` to `to` (a range of a reserved mapping), keeping their contents; a range
// that spans several mappings (kept buffers joined) moves piece by piece, in whole huge pages. Pages that cannot
// be moved are given back and replaced by fresh ones; false when there are none to be had.
bool movePages(char* from, size_t bytes, char* to) {
    if (mremap(from, bytes, bytes, MREMAP_MAYMOVE | MREMAP_FIXED, to) != MAP_FAILED) return true;
    if (bytes > kHugePage) {
        const size_t half = bytes / 2 / kHugePage * kHugePage;
        const bool first = movePages(from, half, to);
        return movePages(from + half, bytes - half, to + half) && first;
    }
    munmap(from, bytes);
    void* fresh = mmap(to, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    return fresh != MAP_FAILED && adviseHugePages(fresh, bytes);
}
#endif

// One buffer of size bytes made of the pieces, moved one after the other into a new mapping (their pages are not
// cleared anew), the rest fresh. Null, with every piece given back, when the system has no room.
void* stitch(const std::vector<Kept>& pieces, size_t size) {
#if defined(__linux__)
    void* base = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    bool whole = base != MAP_FAILED;
    size_t offset = 0;
    for (const Kept& piece : pieces) {
        if (whole)
            whole = movePages(static_cast<char*>(piece.buffer), piece.size, static_cast<char*>(base) + offset);
        else
            unmap(piece);
        offset += piece.size;
    }
    if (whole && offset < size) {
        char* rest = static_cast<char*>(base) + offset;
        whole = mmap(rest, size - offset, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
                MAP_FAILED;
        if (whole) adviseHugePages(rest, size - offset);
    }
    if (whole) return base;
    if (base != MAP_FAILED) munmap(base, size);
    return nullptr;
#else
    for (const Kept& piece : pieces) unmap(piece);
    (void)size;
    return nullptr;
#endif
}

// Takes the oldest kept buffers out until the kept ones and `more` fit beside what is in use within the
// high-water mark; the caller holds the lock and unmaps them after letting it go.
std::vector<Kept> evictLocked(Cache& c, size_t more) {
    std::vector<Kept> gone;
    size_t drop = 0;
    while (drop < c.kept.size() && c.inUse + c.keptBytes + more > c.highWater) {
        gone.push_back(c.kept[drop]);
        c.keptBytes -= c.kept[drop].size;
        ++drop;
    }
    c.kept.erase(c.kept.begin(), c.kept.begin() + ptrdiff_t(drop));
    return gone;
}

}  // namespace

void* allocateLargeBuffer(size_t bytes) {
    const size_t size = mappingSize(bytes);
    Cache& c = cache();
    std::vector<Kept> gone;
    Kept reused{nullptr, 0};
    std::vector<Kept> pieces;  // kept buffers to be made one: the largest below the size first
    {
        std::lock_guard<std::mutex> hold(c.lock);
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
            if (kStitchable && reused.size < size && !c.kept.empty()) {
                pieces.push_back(reused);
                size_t gathered = reused.size;
                while (gathered < size && !c.kept.empty()) {  // the next largest, the last one cut to what fits
                    size_t largest = 0;
                    for (size_t i = 1; i < c.kept.size(); ++i)
                        if (c.kept[i].size > c.kept[largest].size) largest = i;
                    Kept piece = c.kept[largest];
                    c.kept.erase(c.kept.begin() + ptrdiff_t(largest));
                    c.keptBytes -= piece.size;
                    if (gathered + piece.size > size) {
                        const size_t take = size - gathered;
                        c.kept.push_back({static_cast<char*>(piece.buffer) + take, piece.size - take});
                        c.keptBytes += piece.size - take;
                        piece.size = take;
                    }
                    pieces.push_back(piece);
                    gathered += piece.size;
                }
            }
        }
        c.highWater = std::max(c.highWater, c.inUse + size);
        gone = evictLocked(c, size);
        c.inUse += size;
    }
    for (const Kept& k : gone) unmap(k);
    void* p = nullptr;
    if (!pieces.empty()) {
        p = stitch(pieces, size);
    } else if (reused.buffer) {
        p = grow(reused.buffer, reused.size, size);
        if (!p) unmap(reused);
    }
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

LargeBufferTotals largeBufferTotals() {
    Cache& c = cache();
    std::lock_guard<std::mutex> hold(c.lock);
    return {c.inUse, c.keptBytes, c.highWater};
}

}  // namespace tv
