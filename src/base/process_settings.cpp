#include "base/process_settings.h"

#include <cstdlib>  // defines __GLIBC__ where the C library is glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tv {

void keepFreedImageMemory() {
#if defined(__GLIBC__)
    // Large blocks come from the heap rather than from separate mappings, and the heap is never trimmed.
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, -1);
#endif
}

}  // namespace tv
